#pragma once
// A failure that repeats at every try (a write tried again each second or minute while the disk is full, a
// file read at each use): told when it starts and when it ends, not at every try in between.

#include <QHash>
#include <QString>

#include <functional>
#include <mutex>

// One object per kind of try, keyed by what is tried; safe on any thread.
class RepeatingFailure {
public:
    // Runs one try of key and answers what it answered. What the try logs on this thread is held: written
    // when the try fails and the one before did not, dropped when the one before failed too. A try that works
    // after failing writes what it logged and a line "<key>: works again after N failed tries".
    bool attempt(const QString& key, const std::function<bool()>& once);
    // Counts a try of key whose lines were written as they came (a long run, whose lines are not held): the
    // tries held after a failed one are quiet, and one that works after failures is told.
    void tried(const QString& key, bool worked);
    // Whether the last try of key failed.
    bool isFailing(const QString& key) const;

private:
    // Counts one try of key; answers how many tries had failed in a row before it.
    int count(const QString& key, bool worked);

    mutable std::mutex mutex_;
    QHash<QString, int> failures_; // key → tries failed in a row
};

#pragma once
// Whether the machine has a usable network path, and a call when it comes back after an outage. Mail
// retries read the flag so that nothing is sent again while offline. Without a network information
// backend the machine counts as online.

#include <QObject>

#include <functional>

class NetworkWatch : public QObject {
    Q_OBJECT
public:
    explicit NetworkWatch(QObject* parent = nullptr);

    // Starts listening to the system's reachability reports.
    void start();
    void stop();

    // Handles one path report, from any thread: the flag changes on the main thread.
    void report(bool satisfied);

    // The last known state; true before the first report.
    bool isSatisfied = true;
    std::function<void()> onBecameSatisfied;

private:
    void apply(bool satisfied);
    bool started = false;
};

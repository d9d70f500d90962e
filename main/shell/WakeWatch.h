#pragma once
// Notices the machine waking from sleep through logind's PrepareForSleep signal on the system bus. Without
// a system bus (or logind) there is no wake handling; that is logged once.

#include <QObject>

#include <functional>

class WakeWatch : public QObject {
    Q_OBJECT
public:
    explicit WakeWatch(QObject* parent = nullptr);
    // Called on the GUI thread after each wake.
    std::function<void()> onWake;
    // Subscribes to the signal; false (and logged) when there is no system bus.
    bool start();

public slots:
    // logind's signal: true before sleeping, false after waking.
    void prepareForSleep(bool sleeping);
};

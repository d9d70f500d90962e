#include "mail/NetworkWatch.h"

#include "foundation/Log.h"
#include "platform/Dispatch.h"

#include <QNetworkInformation>
#include <QPointer>

namespace {
// Only a known disconnection counts as offline; a local or unknown path is left to the send to find out.
bool usable(QNetworkInformation::Reachability reachability) {
    return reachability != QNetworkInformation::Reachability::Disconnected;
}
} // namespace

NetworkWatch::NetworkWatch(QObject* parent) : QObject(parent) {}

void NetworkWatch::start() {
    if (started)
        return;
    started = true;
    if (!QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
        log(QStringLiteral("network: no reachability backend, counted as online"));
        return;
    }
    auto* info = QNetworkInformation::instance();
    connect(info, &QNetworkInformation::reachabilityChanged, this,
            [this](QNetworkInformation::Reachability reachability) { report(usable(reachability)); });
    // The system monitor reports the current path when it starts; so do we.
    report(usable(info->reachability()));
}

void NetworkWatch::stop() {
    if (!started)
        return;
    started = false;
    if (auto* info = QNetworkInformation::instance())
        disconnect(info, nullptr, this, nullptr);
}

void NetworkWatch::report(bool satisfied) {
    QPointer<NetworkWatch> self(this);
    Dispatch::onMain([self, satisfied] {
        if (self)
            self->apply(satisfied);
    });
}

void NetworkWatch::apply(bool satisfied) {
    const bool was = isSatisfied;
    isSatisfied = satisfied;
    if (satisfied && !was) {
        log(QStringLiteral("network: back online"));
        if (onBecameSatisfied)
            onBecameSatisfied();
    } else if (!satisfied && was) {
        log(QStringLiteral("network: offline"));
    }
}

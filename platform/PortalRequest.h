#pragma once

#include <QDBusConnection>
#include <QString>

namespace PortalRequest {

// The object a desktop portal makes for a request of ours with this token, known before the call so that an
// answer coming before the call returns is heard: its path names our unique bus name ("." as "_").
inline QString path(const QDBusConnection& bus, const QString& portalPath, const QString& token) {
    QString sender = bus.baseService().mid(1);
    sender.replace(u'.', u'_');
    return portalPath + "/request/" + sender + "/" + token;
}

} // namespace PortalRequest

/*
 * Shows the desktop's folder chooser through the portal and reports one Outcome for each choose.
 * Choose first reads the interface's version property, ask then calls OpenFile, and the Response
 * signal on the request object carries the answer to the response slot. All three steps are tagged
 * with round_, so a reply from an earlier choose is dropped. listening_ holds every request path
 * connected for the current round, and finish disconnects them all before it calls the stored
 * callback.
 */
#include "platform/FolderChooserPortal.h"

#include "platform/PortalRequest.h"

#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace {

const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");

QString errorText(const QDBusError& error) {
    return error.name() + ": " + error.message();
}

} // namespace

FolderChooserPortal::FolderChooserPortal(QObject* parent)
    : QObject(parent), bus_(QDBusConnection::sessionBus()) {}

// Disconnects every request path still listened on, so the bus no longer routes Response signals
// to this object once it is gone.
FolderChooserPortal::~FolderChooserPortal() {
    for (const QString& path : std::as_const(listening_))
        listen(path, false);
}

void FolderChooserPortal::listen(const QString& path, bool on) {
    if (on)
        bus_.connect(service, path, requestInterface, QStringLiteral("Response"), this,
                     SLOT(response(uint, QVariantMap, QDBusMessage)));
    else
        bus_.disconnect(service, path, requestInterface, QStringLiteral("Response"), this,
                        SLOT(response(uint, QVariantMap, QDBusMessage)));
}

void FolderChooserPortal::choose(const QString& parentWindow, const QString& title,
                                 const QString& acceptLabel, const QString& startFolder,
                                 std::function<void(const Outcome&)> done) {
    // Each choose gets a new round number. For example, a first call gets round 1 and a second
    // call before its answer gets round 2; the first call's version reply then sees 1 != 2 and
    // returns.
    const int round = ++round_;
    for (const QString& path : std::as_const(listening_))
        listen(path, false);
    listening_.clear();
    pending_ = std::move(done);
    if (!bus_.isConnected()) {
        finish(round, {Outcome::Kind::unavailable, {}, QStringLiteral("no session bus")});
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        service, objectPath, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    call << interface << QStringLiteral("version");
    // The reply waits answerSeconds * 1000 ms (5000 by default). A portal that does not answer in
    // time gives an error reply, which reports unavailable.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, answerSeconds * 1000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, round, parentWindow, title, acceptLabel, startFolder](QDBusPendingCallWatcher* w) {
                const QDBusPendingReply<QDBusVariant> reply = *w;
                w->deleteLater();
                if (round != round_)
                    return;
                if (reply.isError()) {
                    finish(round, {Outcome::Kind::unavailable, {}, errorText(reply.error())});
                    return;
                }
                const uint version = reply.value().variant().toUInt();
                // A portal reporting a version below folderVersion could not honour the
                // "directory" option, so it is refused before any dialog is shown.
                if (version < folderVersion) {
                    finish(round, {Outcome::Kind::unavailable,
                                   {},
                                   "version " + QString::number(version) + " cannot choose folders"});
                    return;
                }
                ask(parentWindow, title, acceptLabel, startFolder, round);
            });
}

void FolderChooserPortal::ask(const QString& parentWindow, const QString& title, const QString& acceptLabel,
                              const QString& startFolder, int round) {
    // The answer may come before the call returns: listen on the request object the portal makes from our
    // token before calling.
    const QString token = QStringLiteral("orvalin_folder%1").arg(++tokens_);
    const QString path = PortalRequest::path(bus_, objectPath, token);
    listening_.append(path);
    listen(path, true);

    QVariantMap options{{QStringLiteral("handle_token"), token},
                        {QStringLiteral("directory"), true},
                        {QStringLiteral("modal"), true},
                        {QStringLiteral("accept_label"), acceptLabel}};
    if (!startFolder.isEmpty())
        options.insert(QStringLiteral("current_folder"), QFile::encodeName(startFolder) + '\0');
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, objectPath, interface, QStringLiteral("OpenFile"));
    call << parentWindow << title << options;
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, answerSeconds * 1000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, round, path](QDBusPendingCallWatcher* w) {
                const QDBusPendingReply<QDBusObjectPath> reply = *w;
                w->deleteLater();
                // The OpenFile reply of an earlier choose must not finish or extend the current
                // round.
                if (round != round_)
                    return;
                if (reply.isError()) {
                    finish(round, {Outcome::Kind::unavailable, {}, errorText(reply.error())});
                    return;
                }
                // A portal that names the request object itself: listen there too.
                const QString named = reply.value().path();
                // A path is added only when it is not already listened on, so each path is
                // connected once and disconnected once by finish.
                if (named != path && !listening_.contains(named)) {
                    listening_.append(named);
                    listen(named, true);
                }
            });
}

void FolderChooserPortal::response(uint code, const QVariantMap& results, const QDBusMessage& message) {
    // Responses on paths this round never listened on, such as another request or an earlier
    // round's, are ignored. A matching one always belongs to the current round because listening_
    // is cleared on each choose.
    if (!listening_.contains(message.path()))
        return;
    const int round = round_;
    // Code 1 is the user's cancellation; any other non-zero code means the chooser ended without a
    // choice.
    if (code == 1) {
        finish(round, {Outcome::Kind::cancelled, {}, {}});
        return;
    }
    if (code != 0) {
        finish(round, {Outcome::Kind::unavailable,
                       {},
                       "the desktop ended the chooser (" + QString::number(code) + ")"});
        return;
    }
    const QStringList uris = results.value(QStringLiteral("uris")).toStringList();
    // An empty list gives an empty URL, which is not a local file, so folder stays empty and the
    // answer counts as unavailable.
    const QUrl url(uris.value(0));
    const QString folder = url.isLocalFile() ? QDir::cleanPath(url.toLocalFile()) : QString();
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
        finish(round, {Outcome::Kind::unavailable, {}, "the answer named no folder: " + uris.join(u' ')});
        return;
    }
    finish(round, {Outcome::Kind::chosen, folder, {}});
}

void FolderChooserPortal::finish(int round, const Outcome& outcome) {
    // The empty-callback check makes done run at most once per choose, even when the OpenFile
    // error and a Response both arrive.
    if (round != round_ || !pending_)
        return;
    for (const QString& path : std::as_const(listening_))
        listen(path, false);
    listening_.clear();
    // Called last: the caller may ask again from inside.
    const auto done = std::move(pending_);
    // A moved-from std::function is left in an unspecified state, so it is emptied explicitly.
    // Clearing it before the call lets a choose made from inside done store its own callback
    // without that callback being lost.
    pending_ = nullptr;
    done(outcome);
}

#include "platform/LinkOpener.h"

#include "platform/ChildProcess.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGuiApplication>
#include <QObject>
#include <QStandardPaths>
#include <QUrl>

namespace {

const char* const schemes[] = {"http", "https", "mailto", "file"};

class Handler : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Qt warns of a handler that goes while registered (the application's end).
    ~Handler() override {
        for (const char* scheme : schemes)
            QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
public slots:
    void openUrl(const QUrl& url) { LinkOpener::open(url); }
};

// Where Qt asks the desktop portal instead of starting a launcher.
bool sandboxed() {
    return QFileInfo::exists(QStringLiteral("/.flatpak-info")) || qEnvironmentVariableIsSet("SNAP");
}

} // namespace

namespace LinkOpener {

void install() {
    // Qt starts a launcher only on a desktop's display; offscreen it opens nothing, and neither do we.
    const QString platform = QGuiApplication::platformName();
    if (platform != u"xcb" && !platform.startsWith(u"wayland"))
        return;
    auto* handler = new Handler(QCoreApplication::instance());
    for (const char* scheme : schemes)
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), handler, "openUrl");
}

bool open(const QUrl& url) {
    if (!url.isValid())
        return false;
    const QString launcher = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    // From inside the handler, openUrl takes Qt's own way.
    if (sandboxed() || launcher.isEmpty())
        return QDesktopServices::openUrl(url);
    return !ChildProcess::startDetached(launcher, {QString::fromLatin1(url.toEncoded())}).has_value();
}

} // namespace LinkOpener

#include "LinkOpener.moc"

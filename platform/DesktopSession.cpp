#include "platform/DesktopSession.h"

#include "platform/FileRead.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QHash>
#include <QStringList>

#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QStringList localeKeys = {QStringLiteral("LANGUAGE"), QStringLiteral("LC_ALL"),
                                QStringLiteral("LC_MESSAGES"), QStringLiteral("LANG")};

// Whether a process's environment could be our session's: where both name a session bus (else a runtime
// folder), the same one.
bool sameSession(const QProcessEnvironment& theirs) {
    const QProcessEnvironment ours = QProcessEnvironment::systemEnvironment();
    for (const QString key :
         {QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("XDG_RUNTIME_DIR")}) {
        const QString mine = ours.value(key), other = theirs.value(key);
        if (!mine.isEmpty() && !other.isEmpty())
            return mine == other;
    }
    return true;
}

QProcessEnvironment localeOf(const QProcessEnvironment& environment) {
    QProcessEnvironment locale;
    for (const QString& key : localeKeys)
        if (environment.contains(key))
            locale.insert(key, environment.value(key));
    return locale;
}

// The environment a process of this user was started with; none when it cannot be read.
std::optional<QProcessEnvironment> environmentOf(const QString& pid) {
    struct stat info {};
    if (::stat(("/proc/" + pid).toLocal8Bit().constData(), &info) != 0 || info.st_uid != ::getuid())
        return std::nullopt;
    const auto bytes = FileRead::whole("/proc/" + pid + "/environ", nullptr, 1024 * 1024);
    if (!bytes)
        return std::nullopt;
    QProcessEnvironment environment;
    for (const QByteArray& entry : bytes->split('\0')) {
        const qsizetype equals = entry.indexOf('=');
        if (equals > 0)
            environment.insert(QString::fromLocal8Bit(entry.left(equals)),
                               QString::fromLocal8Bit(entry.mid(equals + 1)));
    }
    return environment;
}

// A locale name and its shorter forms, as GLib lists them: language[_territory][.codeset][@modifier] with
// each part left out in turn, the most specific first.
QStringList variants(const QString& locale) {
    QString rest = locale, modifier, codeset, territory;
    if (const qsizetype at = rest.indexOf('@'); at >= 0) {
        modifier = rest.mid(at);
        rest.truncate(at);
    }
    if (const qsizetype dot = rest.indexOf('.'); dot >= 0) {
        codeset = rest.mid(dot);
        rest.truncate(dot);
    }
    if (const qsizetype underscore = rest.indexOf('_'); underscore >= 0) {
        territory = rest.mid(underscore);
        rest.truncate(underscore);
    }
    QStringList forms;
    for (int mask = 7; mask >= 0; --mask) {
        if (((mask & 4) && modifier.isEmpty()) || ((mask & 2) && territory.isEmpty()) ||
            ((mask & 1) && codeset.isEmpty()))
            continue;
        forms << rest + ((mask & 2) ? territory : QString()) + ((mask & 1) ? codeset : QString()) +
                     ((mask & 4) ? modifier : QString());
    }
    return forms;
}

} // namespace

namespace DesktopSession {

DesktopKind fromCurrentDesktop(const QString& value) {
    for (const QString& raw : value.split(u':', Qt::SkipEmptyParts)) {
        const QString entry = raw.trimmed().toLower();
        if (entry == u"gnome" || entry == u"gnome-classic" || entry == u"gnome-flashback")
            return DesktopKind::gnome;
        if (entry == u"kde" || entry == u"plasma")
            return DesktopKind::kde;
        if (entry == u"xfce" || entry == u"xfce4")
            return DesktopKind::xfce;
    }
    return DesktopKind::other;
}

DesktopKind current() {
    if (desktopOverride)
        return *desktopOverride;
    const DesktopKind kind = fromCurrentDesktop(qEnvironmentVariable("XDG_CURRENT_DESKTOP"));
    if (kind != DesktopKind::other)
        return kind;
    return fromCurrentDesktop(qEnvironmentVariable("DESKTOP_SESSION"));
}

QString name(DesktopKind kind) {
    switch (kind) {
    case DesktopKind::gnome:
        return QStringLiteral("gnome");
    case DesktopKind::kde:
        return QStringLiteral("kde");
    case DesktopKind::xfce:
        return QStringLiteral("xfce");
    case DesktopKind::other:
        break;
    }
    return QStringLiteral("other");
}

bool wayland() {
    if (waylandOverride)
        return *waylandOverride;
    const QString type = qEnvironmentVariable("XDG_SESSION_TYPE").trimmed().toLower();
    if (type == u"wayland")
        return true;
    if (type == u"x11")
        return false;
    return !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

std::optional<QString> preferredQtPlatform(const QProcessEnvironment& environment) {
    const auto set = [&environment](const char* name) {
        return !environment.value(QString::fromLatin1(name)).isEmpty();
    };
    if (set("QT_QPA_PLATFORM") || !set("DISPLAY"))
        return std::nullopt;
    const QString type = environment.value(QStringLiteral("XDG_SESSION_TYPE")).trimmed().toLower();
    if (type != u"wayland" && !set("WAYLAND_DISPLAY"))
        return std::nullopt;
    return QStringLiteral("xcb;wayland");
}

bool screenLocked() {
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected())
        return false;
    // "auto" is logind's name for the caller's own session (or the user's graphical one).
    QDBusMessage get = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1/session/auto"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << QStringLiteral("org.freedesktop.login1.Session") << QStringLiteral("LockedHint");
    const QDBusMessage reply = bus.call(get, QDBus::Block, 1000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return false;
    return qvariant_cast<QDBusVariant>(reply.arguments().constFirst()).variant().toBool();
}

std::optional<QProcessEnvironment> shellEnvironment(const QStringList& names) {
    // The process found last is asked first: the whole process table is read only when it went.
    static std::mutex lock;
    static QHash<QString, QString> lastPid;
    std::lock_guard guard(lock);
    const QString key = names.join(QLatin1Char('\n'));
    const auto shellAt = [&names](const QString& pid) -> std::optional<QProcessEnvironment> {
        const auto comm = FileRead::whole("/proc/" + pid + "/comm", nullptr, 4096);
        if (!comm || !names.contains(QString::fromUtf8(comm->trimmed())))
            return std::nullopt;
        const auto environment = environmentOf(pid);
        if (!environment || !sameSession(*environment))
            return std::nullopt;
        return environment;
    };
    if (const QString last = lastPid.value(key); !last.isEmpty())
        if (auto environment = shellAt(last))
            return environment;
    lastPid.remove(key);
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
        if (pid.isEmpty() || !pid.front().isDigit())
            continue;
        if (auto environment = shellAt(pid)) {
            lastPid.insert(key, pid);
            return environment;
        }
    }
    return std::nullopt;
}

QProcessEnvironment shellLocale() {
    if (shellLocaleOverride)
        return *shellLocaleOverride;
    const auto shell = shellEnvironment(
        {QStringLiteral("gnome-shell"), QStringLiteral("plasmashell"), QStringLiteral("xfce4-panel")});
    return localeOf(shell.value_or(QProcessEnvironment::systemEnvironment()));
}

QStringList glibLanguages(const QProcessEnvironment& locale) {
    QString value;
    for (const QString& key : localeKeys) {
        value = locale.value(key);
        if (!value.isEmpty())
            break;
    }
    QStringList languages;
    for (const QString& entry : value.split(':', Qt::SkipEmptyParts))
        for (const QString& form : variants(entry.trimmed()))
            if (!form.isEmpty() && !languages.contains(form))
                languages << form;
    if (!languages.contains(QStringLiteral("C")))
        languages << QStringLiteral("C");
    return languages;
}

} // namespace DesktopSession

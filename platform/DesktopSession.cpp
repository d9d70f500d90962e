#include "platform/DesktopSession.h"

#include "platform/FileRead.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QHash>
#include <QSet>
#include <QStringList>
#include <QStringTokenizer>

#include <atomic>
#include <chrono>
#include <mutex>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const QStringList localeKeys = {QStringLiteral("LANGUAGE"), QStringLiteral("LC_ALL"),
                                QStringLiteral("LC_MESSAGES"), QStringLiteral("LANG")};

// The keys read from another process's environment: those that tell its session, and its locale settings.
const QStringList sessionKeys = {QStringLiteral("DBUS_SESSION_BUS_ADDRESS"),
                                 QStringLiteral("XDG_RUNTIME_DIR")};

// Whether a process's environment is our session's: the same session bus where both name one, else the same
// runtime folder. A process that tells neither as we do is not taken for ours.
bool sameSession(const QProcessEnvironment& theirs) {
    for (const QString& key : sessionKeys) {
        const QString mine = qEnvironmentVariable(key.toLatin1().constData()), other = theirs.value(key);
        if (!mine.isEmpty() && !other.isEmpty())
            return mine == other;
    }
    return false;
}

QProcessEnvironment localeOf(const QProcessEnvironment& environment) {
    QProcessEnvironment locale;
    for (const QString& key : localeKeys)
        if (environment.contains(key))
            locale.insert(key, environment.value(key));
    return locale;
}

// The session and locale settings of the environment a process of this user was started with; none when it
// cannot be read. Only those keys are kept, however large the environment.
std::optional<QProcessEnvironment> environmentOf(const QString& pid) {
    struct stat info {};
    if (::stat(("/proc/" + pid).toLocal8Bit().constData(), &info) != 0 || info.st_uid != ::getuid())
        return std::nullopt;
    const auto bytes = FileRead::whole("/proc/" + pid + "/environ", nullptr, 1024 * 1024);
    if (!bytes)
        return std::nullopt;
    QProcessEnvironment environment;
    // Entries "KEY=value", each ended by a NUL: one pass over the bytes.
    const char* const data = bytes->constData();
    const qsizetype size = bytes->size();
    for (qsizetype begin = 0; begin < size;) {
        qsizetype equals = -1, end = begin;
        for (; end < size && data[end] != '\0'; ++end)
            if (equals < 0 && data[end] == '=')
                equals = end;
        if (equals > begin) {
            const QString key = QString::fromLocal8Bit(data + begin, equals - begin);
            if (sessionKeys.contains(key) || localeKeys.contains(key))
                environment.insert(key, QString::fromLocal8Bit(data + equals + 1, end - equals - 1));
        }
        begin = end + 1;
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

std::optional<qulonglong> startOf(const QString& pid) {
    const auto stat = FileRead::whole("/proc/" + pid + "/stat", nullptr, 4096);
    if (!stat)
        return std::nullopt;
    // The name in parentheses may hold anything; the fields after its last ')' are plain numbers, the
    // start time the 20th of them.
    const qsizetype close = stat->lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    const QList<QByteArray> fields = stat->mid(close + 2).split(' ');
    bool ok = false;
    const qulonglong start = fields.value(19).toULongLong(&ok);
    return ok ? std::optional<qulonglong>(start) : std::nullopt;
}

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

namespace {

// What a search of the process table found for one list of names in our session.
struct ShellAnswer {
    QString pid; // empty: none found
    qulonglong start = 0;
    QProcessEnvironment environment;
    std::chrono::steady_clock::time_point searched;
};

std::mutex shellLock;
// A few lists of names and sessions at most: the program asks with two lists, tests in a few sessions.
QHash<QString, ShellAnswer> shellAnswers;
std::atomic<int> searches{0};

} // namespace

namespace {

// The process found for those names in our session, or none; under shellLock.
std::optional<ShellAnswer> shellFor(const QStringList& names) {
    // The answer is kept: the process table is read again only when the shell found has ended, and at most
    // once a minute while none is found.
    const QString key =
        QStringList{names.join(QLatin1Char(':')), qEnvironmentVariable("DBUS_SESSION_BUS_ADDRESS"),
                    qEnvironmentVariable("XDG_RUNTIME_DIR")}
            .join(QLatin1Char('\n'));
    const auto now = std::chrono::steady_clock::now();
    if (const auto kept = shellAnswers.constFind(key); kept != shellAnswers.constEnd()) {
        if (!kept->pid.isEmpty() && startOf(kept->pid) == kept->start)
            return *kept;
        if (kept->pid.isEmpty() && now - kept->searched < std::chrono::minutes(1))
            return std::nullopt;
    }
    ++searches;
    ShellAnswer answer;
    answer.searched = now;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& pid : pids) {
        if (pid.isEmpty() || !pid.front().isDigit())
            continue;
        const auto comm = FileRead::whole("/proc/" + pid + "/comm", nullptr, 4096);
        if (!comm || !names.contains(QString::fromUtf8(comm->trimmed())))
            continue;
        const auto start = startOf(pid);
        const auto environment = environmentOf(pid);
        if (!start || !environment || !sameSession(*environment))
            continue;
        answer.pid = pid;
        answer.start = *start;
        answer.environment = *environment;
        break;
    }
    if (shellAnswers.size() >= 8 && !shellAnswers.contains(key))
        shellAnswers.clear();
    shellAnswers.insert(key, answer);
    if (answer.pid.isEmpty())
        return std::nullopt;
    return answer;
}

} // namespace

std::optional<QProcessEnvironment> shellEnvironment(const QStringList& names) {
    std::lock_guard guard(shellLock);
    if (const auto shell = shellFor(names))
        return shell->environment;
    return std::nullopt;
}

std::optional<QString> shellProcess(const QStringList& names) {
    std::lock_guard guard(shellLock);
    if (const auto shell = shellFor(names))
        return shell->pid + QLatin1Char(':') + QString::number(shell->start);
    return std::nullopt;
}

int shellSearches() {
    return searches.load();
}

void forgetShell() {
    std::lock_guard guard(shellLock);
    shellAnswers.clear();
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
    QSet<QString> listed;
    for (const QStringView entry : qTokenize(value, u':', Qt::SkipEmptyParts)) {
        for (const QString& form : variants(entry.trimmed().toString()))
            if (!form.isEmpty() && languages.size() < maxLanguages && !listed.contains(form)) {
                listed.insert(form);
                languages << form;
            }
        if (languages.size() >= maxLanguages)
            break;
    }
    if (!listed.contains(QStringLiteral("C")))
        languages << QStringLiteral("C");
    return languages;
}

} // namespace DesktopSession

#pragma once
// The desktop's global shortcuts portal on the session bus: one session for the application, a set of
// shortcuts bound in it with preferred keys, and a call for each press. The desktop may give a shortcut
// another key or none at all; what it reports is kept per shortcut.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QList>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

// One shortcut as it travels on the bus: its id and a dictionary ("description", "preferred_trigger" when
// asking; "description", "trigger_description" in answers).
struct PortalShortcut {
    QString id;
    QVariantMap properties;
};
using PortalShortcutList = QList<PortalShortcut>;
Q_DECLARE_METATYPE(PortalShortcut)
Q_DECLARE_METATYPE(PortalShortcutList)
QDBusArgument& operator<<(QDBusArgument& argument, const PortalShortcut& shortcut);
const QDBusArgument& operator>>(const QDBusArgument& argument, PortalShortcut& shortcut);

// Reports, for as long as it lives, each departure (false) and arrival (true) on the bus of the portal's
// frontend, of the desktop backend that serves its global shortcuts and, on KDE, of the shortcut daemon that
// backend hands the keys to, by name; other backends (a file chooser's, started on demand) come and go
// without touching our keys. A hand-over from one owner to the next is both.
class PortalNameWatch : public QObject {
    Q_OBJECT
public:
    PortalNameWatch(std::function<void(const QString& name, bool present)> changed, QObject* parent);

private slots:
    void nameOwnerChanged(const QString& name, const QString& oldOwner, const QString& newOwner);

private:
    std::function<void(const QString&, bool)> changed_;
};

class GlobalShortcutsPortal : public QObject {
    Q_OBJECT
public:
    static inline const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
    static inline const QString objectPath = QStringLiteral("/org/freedesktop/portal/desktop");
    static inline const QString interface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
    // The frontend hands the sessions to a desktop backend under this name space; a backend that restarts
    // takes our keys with it without a word from the frontend.
    static inline const QString backendNamespace = QStringLiteral("org.freedesktop.impl.portal.desktop.");
    // The interface a backend names in its portal file when it serves global shortcuts.
    static inline const QString backendInterface =
        QStringLiteral("org.freedesktop.impl.portal.GlobalShortcuts");
    // KDE's shortcut daemon, which holds the keys KDE's backend is given: when it ends, every key goes with
    // it, and the backend's session stays as if nothing happened.
    static inline const QString kdeDaemon = QStringLiteral("org.kde.kglobalaccel");

    // The backends the frontend may hand our session to, from the portal files in portalFolder: those that
    // serve global shortcuts and are meant for the first of the desktops that has one, else every one that
    // serves them (the frontend falls back to it). Empty when no file names one.
    static QStringList shortcutBackends(const QString& portalFolder, const QStringList& desktops);
    // The same for this session: $XDG_DESKTOP_PORTAL_DIR (where the frontend is pointed elsewhere) or the
    // system's folder, and $XDG_CURRENT_DESKTOP.
    static QStringList shortcutBackends();

    // What the application asks for: the id, a line the desktop shows the user, and the preferred key in
    // the shortcut notation ("CTRL+ALT+h").
    struct Wanted {
        QString id;
        QString description;
        QString preferredTrigger;
    };

    explicit GlobalShortcutsPortal(QObject* parent = nullptr);
    ~GlobalShortcutsPortal() override;

    // Registers the bus types; safe to call more than once.
    static void registerTypes();
    // Seconds the desktop has to answer one request (the first question included: the frontend may be
    // started on first use, slowly at login); a request without an answer by then has failed.
    static inline int answerSeconds = 30;

    // Asks the bus whether the portal offers global shortcuts: answer gets the interface version, or
    // nothing and why not. Within answerSeconds, or (patient) for as long as the portal takes: a portal that
    // hangs at the start may still answer later.
    static void probe(std::function<void(std::optional<uint> version, const QString& why)> answer,
                      bool patient = false);
    // The error a probe gets from a portal that is there but did not answer in time.
    static inline const QString noReply = QStringLiteral("org.freedesktop.DBus.Error.NoReply");

    // Creates the session and binds the shortcuts in it. done gets nothing when the desktop answered (some
    // shortcuts may still have no key), else why it failed. A second call makes a new session (the portal
    // came back after a restart); the answer of an earlier call still under way is then dropped.
    void bind(const QList<Wanted>& wanted, std::function<void(const std::optional<QString>& error)> done);

    // Reads again what the desktop has for the session's shortcuts (its shortcut daemon came back), then
    // runs done; nothing runs when a new binding began meanwhile.
    void refresh(std::function<void()> done);

    // The key the desktop reports for each bound shortcut id; a shortcut left without one is missing.
    const QMap<QString, QString>& triggers() const { return triggers_; }
    // Shortcut ids KDE's shortcut daemon has without a key, as it decides at each binding and each change:
    // those whose key asked for another component holds (the portal may still report that key), and those
    // whose key nobody else holds (the user cleared it in the desktop's settings, or it was taken when
    // asked for and let go since). Neither is in triggers().
    const QStringList& heldElsewhere() const { return heldElsewhere_; }
    const QStringList& withoutKey() const { return withoutKey_; }

    // A press of a bound shortcut; a change of keys the user made in the desktop's settings.
    std::function<void(const QString& id)> onActivated;
    std::function<void()> onChanged;

private slots:
    void response(uint code, const QVariantMap& results, const QDBusMessage& message);
    void activated(const QDBusObjectPath& session, const QString& id, qulonglong timestamp,
                   const QVariantMap& options, const QDBusMessage& message);
    void shortcutsChanged(const QDBusObjectPath& session, const PortalShortcutList& shortcuts,
                          const QDBusMessage& message);

private:
    // Sends a portal call whose answer comes as a Response signal on a request object of our own naming.
    void request(const QString& method, QList<QVariant> arguments, QVariantMap options,
                 std::function<void(uint, const QVariantMap&)> answered);
    // The rest of bind, once this round's connection has joined the bus (or could not).
    void joined(const QDBusConnection& bus);
    void createdSession(uint code, const QVariantMap& results);
    void bindShortcuts();
    void keep(const PortalShortcutList& shortcuts);
    // On KDE, reads back what the shortcut daemon assigned to our session's shortcuts, and for one without a
    // key whether another component holds the key asked for; then runs then.
    void confirmAssigned(std::function<void()> then);
    void askWhoHolds(const QStringList& ids, std::function<void()> then);
    void finish(const std::optional<QString>& error);
    void dropConnection();
    PortalShortcutList asked() const;

    QDBusConnection bus_;
    QList<Wanted> wanted_;
    QString session_;
    PortalShortcutList reported_; // the desktop's last word on the shortcuts
    QMap<QString, QString> triggers_;
    QStringList heldElsewhere_;
    QStringList withoutKey_;
    // A request under way. Its object's path can be guessed from our bus name and token by any client on
    // the bus: only the Response of the connection that answered the call counts. One that comes before the
    // call's own answer is kept (from a few senders at most) until that answer tells whose it is.
    struct Pending {
        struct Early {
            QString sender;
            uint code;
            QVariantMap results;
        };
        std::function<void(uint, const QVariantMap&)> answered;
        QStringList paths;
        QString answerer;
        QList<Early> early;
    };
    void settle(const std::shared_ptr<Pending>& request, uint code, const QVariantMap& results);
    QMap<QString, std::shared_ptr<Pending>> pending_; // request path -> the request
    // The connection that answered CreateSession: the session's presses and changes come from it alone.
    QString portalName_;
    std::function<void(const std::optional<QString>&)> done_;
    int tokens_ = 0;
    int round_ = 0; // which call of bind the answers under way belong to
    QString connectionName_;
};

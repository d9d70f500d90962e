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
// frontend and of every desktop backend, by name. A hand-over from one owner to the next is both.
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
    // nothing and why not.
    static void probe(std::function<void(std::optional<uint> version, const QString& why)> answer);

    // Creates the session and binds the shortcuts in it. done gets nothing when the desktop answered (some
    // shortcuts may still have no key), else why it failed. A second call makes a new session (the portal
    // came back after a restart); the answer of an earlier call still under way is then dropped.
    void bind(const QList<Wanted>& wanted, std::function<void(const std::optional<QString>& error)> done);

    // The key the desktop reports for each bound shortcut id; a shortcut left without one is missing.
    const QMap<QString, QString>& triggers() const { return triggers_; }

    // A press of a bound shortcut; a change of keys the user made in the desktop's settings.
    std::function<void(const QString& id)> onActivated;
    std::function<void()> onChanged;

private slots:
    void response(uint code, const QVariantMap& results, const QDBusMessage& message);
    void activated(const QDBusObjectPath& session, const QString& id, qulonglong timestamp,
                   const QVariantMap& options);
    void shortcutsChanged(const QDBusObjectPath& session, const PortalShortcutList& shortcuts);

private:
    // Sends a portal call whose answer comes as a Response signal on a request object of our own naming.
    void request(const QString& method, QList<QVariant> arguments, QVariantMap options,
                 std::function<void(uint, const QVariantMap&)> answered);
    void createdSession(uint code, const QVariantMap& results);
    void bindShortcuts();
    void keep(const PortalShortcutList& shortcuts);
    void finish(const std::optional<QString>& error);
    void dropConnection();
    PortalShortcutList asked() const;

    QDBusConnection bus_;
    QList<Wanted> wanted_;
    QString session_;
    QMap<QString, QString> triggers_;
    QMap<QString, std::function<void(uint, const QVariantMap&)>> pending_; // request path -> its answer
    std::function<void(const std::optional<QString>&)> done_;
    int tokens_ = 0;
    int round_ = 0; // which call of bind the answers under way belong to
    QString connectionName_;
};

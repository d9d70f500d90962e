// How global keys reach the application in this session. An X11 session: our own key grabs. A Wayland
// session: the desktop's shortcut portal when it offers one; else, on GNOME, the desktop's own custom
// shortcuts, each running `Orvalin --hot-key <name>`, which hands the press to the running copy; else the X11
// grabs through XWayland (keys then reach us only while an X11 window is in front), else nothing. A portal
// that fails hands over to the path after it.

#include "capture/HotKeys.h"

#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "platform/DesktopSession.h"
#include "platform/Dispatch.h"
#include "platform/GlobalShortcutsPortal.h"
#include "platform/GnomeShortcuts.h"
#include "platform/PrefsStore.h"
#include "platform/X11Display.h"

#include <QCoreApplication>
#include <QPointer>

#include <memory>

namespace {

using Keys = std::vector<std::pair<HotKeyID, HotKeySpec>>;

QString desktopName(HotKeyID id) {
    return QStringLiteral("Orvalin: ") + hotKeyName(id);
}

QString slug(HotKeyID id) {
    return QStringLiteral("orvalin-") + hotKeyName(id);
}

// A command line for the desktop, which splits it as a shell would: the program in single quotes.
QString commandFor(const QString& program, HotKeyID id) {
    QString quoted = program;
    quoted.replace(u'\'', QStringLiteral("'\\''"));
    return "'" + quoted + "' --hot-key " + hotKeyName(id);
}

// The key symbol's name, or nothing; modifiers in the order the notation lists them.
std::optional<QString> keyNotation(const HotKeySpec& spec, const QStringList& names) {
    const std::optional<QString> key = X11Keys::keysymNameFor(spec.keyCode);
    if (!key)
        return std::nullopt;
    const uint32_t bits[] = {X11Keys::controlBit, X11Keys::optionBit, X11Keys::shiftBit, X11Keys::commandBit};
    QString text;
    for (int i = 0; i < 4; ++i)
        if (spec.mods & bits[i])
            text += names[i];
    return text + *key;
}

void choose(HotKeyPath path, const QString& why) {
    hotKeyPath = path;
    log(QStringLiteral("hotkey path: ") + toString(path) + " (" + why + ")");
}

// Our own grabs, or nothing without an X display.
void useX11(const QString& why) {
    // After a desktop path that failed, the handler counts as installed but our grabs have none yet.
    if (hotKeyPath != HotKeyPath::x11)
        hotKeyHandlerInstalled = false;
    installHotKeyHandler();
    if (X11HotKeyGrabber::shared().available())
        choose(HotKeyPath::x11, why);
    else
        choose(HotKeyPath::none, why + "; no X display: " + X11Display::unavailableReason());
}

QPointer<GlobalShortcutsPortal> portal;

// The GNOME entries this copy has added, by slug, so an entry the user took away is not added back.
const QString addedKey = QStringLiteral("desktopShortcutsAdded");

// ready runs once, when registering can first be tried; a later settling (a fallback, a rebind) reports a
// change of keys instead.
using Ready = std::shared_ptr<std::function<void()>>;
void settle(const Ready& ready) {
    if (*ready) {
        const auto run = std::move(*ready);
        *ready = nullptr;
        run();
    } else if (onDesktopKeysChanged) {
        onDesktopKeysChanged();
    }
}

void takePortalKeys(const Keys& keys) {
    for (const auto& [id, spec] : keys) {
        const QString trigger = portal ? portal->triggers().value(hotKeyName(id)) : QString();
        desktopKeys[rawValue(id)] = {trigger.isEmpty(),
                                     trigger.isEmpty() ? QString() : displayOfTrigger(trigger)};
        log(QStringLiteral("hotkey: portal ") + hotKeyName(id) + " " +
            (trigger.isEmpty() ? QStringLiteral("has no key (refused)") : "= " + trigger));
    }
}

void useDesktopShortcuts(const Keys& keys, const QString& program, const QString& why, const Ready& ready);

// The next path after the portal: GNOME's own shortcuts there, else our grabs.
void afterPortal(const Keys& keys, const QString& program, const QString& failure, const Ready& ready) {
    if (DesktopSession::current() == DesktopKind::gnome) {
        useDesktopShortcuts(keys, program,
                            QStringLiteral("Wayland session, GNOME; the shortcut portal failed: ") + failure,
                            ready);
        return;
    }
    useX11(QStringLiteral("Wayland session on ") + DesktopSession::name(DesktopSession::current()) +
           ", the shortcut portal failed (" + failure +
           "); keys reach us only while an X11 window is in front");
    settle(ready);
}

void notHeld(const Keys& keys) {
    for (const auto& [id, spec] : keys)
        desktopKeys[rawValue(id)] = {true, QString()};
}

void usePortal(const Keys& keys, uint version, const QString& program, const Ready& ready) {
    choose(HotKeyPath::portal, QStringLiteral("Wayland session, ") + GlobalShortcutsPortal::interface +
                                   " version " + QString::number(version));
    hotKeyHandlerInstalled = true;
    delete portal.data(); // one session per run; a second preparation replaces the first
    portal = new GlobalShortcutsPortal(QCoreApplication::instance());
    portal->onActivated = [](const QString& name) { hotKeyPressed(name); };
    portal->onChanged = [keys] {
        takePortalKeys(keys);
        if (onDesktopKeysChanged)
            onDesktopKeysChanged();
    };
    QList<GlobalShortcutsPortal::Wanted> wanted;
    for (const auto& [id, spec] : keys)
        wanted.append({hotKeyName(id), desktopName(id), portalTrigger(spec).value_or(QString())});
    portal->bind(wanted, [keys, program, wanted, ready](const std::optional<QString>& error) {
        const bool none = !error && portal && portal->triggers().isEmpty();
        if (error || none) {
            const QString failure = error ? *error : QStringLiteral("it gave none of the keys");
            log(QStringLiteral("hotkey: shortcut portal: ") + failure);
            if (portal)
                portal->deleteLater();
            afterPortal(keys, program, failure, ready);
            return;
        }
        takePortalKeys(keys);
        // A portal that restarts forgets our session, and with it every key: bind again when it is back.
        portal->watchOwner([keys, program, wanted](bool present) {
            if (!portal)
                return;
            if (!present) {
                log(QStringLiteral("hotkey: shortcut portal gone; keys not held until it is back"));
                notHeld(keys);
                if (onDesktopKeysChanged)
                    onDesktopKeysChanged();
                return;
            }
            log(QStringLiteral("hotkey: shortcut portal back; binding the keys again"));
            portal->bind(wanted, [keys, program](const std::optional<QString>& error) {
                if (!error) {
                    takePortalKeys(keys);
                    if (onDesktopKeysChanged)
                        onDesktopKeysChanged();
                    return;
                }
                // The portal that came back refuses: the next path, as at launch.
                log(QStringLiteral("hotkey: shortcut portal: ") + *error);
                if (portal)
                    portal->deleteLater();
                desktopKeys.clear();
                afterPortal(keys, program, *error, std::make_shared<std::function<void()>>());
            });
        });
        settle(ready);
    });
}

void useDesktopShortcuts(const Keys& keys, const QString& program, const QString& why, const Ready& ready) {
    QList<GnomeShortcuts::Wanted> wanted;
    for (const auto& [id, spec] : keys)
        wanted.append(
            {slug(id), desktopName(id), commandFor(program, id), gnomeAccelerator(spec).value_or(QString())});
    const QStringList addedBefore = userDefaults().stringArray(addedKey).value_or(QStringList());
    Dispatch::inBackground([keys, wanted, why, addedBefore, ready] {
        const auto result = GnomeShortcuts::install(wanted, addedBefore);
        Dispatch::onMain([keys, result, why, addedBefore, ready] {
            if (const auto* failed = std::get_if<QString>(&result)) {
                useX11(why + "; GNOME custom shortcuts unusable (" + *failed +
                       "); keys reach us only while an X11 window is in front");
                settle(ready);
                return;
            }
            choose(HotKeyPath::desktopShortcuts, why);
            hotKeyHandlerInstalled = true;
            const auto& outcomes = std::get<QList<GnomeShortcuts::Outcome>>(result);
            QStringList added = addedBefore;
            for (const auto& [id, spec] : keys) {
                for (const GnomeShortcuts::Outcome& outcome : outcomes) {
                    if (outcome.slug != slug(id))
                        continue;
                    if ((outcome.added || outcome.kept) && !added.contains(outcome.slug))
                        added.append(outcome.slug);
                    desktopKeys[rawValue(id)] = {outcome.heldBy.has_value() || outcome.removed,
                                                 displayOfTrigger(outcome.binding)};
                    log(QStringLiteral("hotkey: desktop shortcut '") + desktopName(id) + "' " +
                        outcome.binding + " " +
                        (outcome.removed
                             ? QStringLiteral("removed in the desktop's settings; not added again")
                         : outcome.heldBy ? "held by " + *outcome.heldBy
                         : outcome.added  ? QStringLiteral("added")
                                          : QStringLiteral("kept")));
                }
            }
            if (added != addedBefore)
                userDefaults().set(addedKey, added);
            settle(ready);
        });
    });
}

} // namespace

QString toString(HotKeyPath path) {
    switch (path) {
    case HotKeyPath::x11:
        return QStringLiteral("x11");
    case HotKeyPath::portal:
        return QStringLiteral("portal");
    case HotKeyPath::desktopShortcuts:
        return QStringLiteral("desktop shortcuts");
    case HotKeyPath::none:
        break;
    }
    return QStringLiteral("none");
}

std::optional<QString> portalTrigger(const HotKeySpec& spec) {
    return keyNotation(spec, {"CTRL+", "ALT+", "SHIFT+", "LOGO+"});
}

std::optional<QString> gnomeAccelerator(const HotKeySpec& spec) {
    return keyNotation(spec, {"<Control>", "<Alt>", "<Shift>", "<Super>"});
}

QString displayOfTrigger(const QString& trigger) {
    QString rest = trigger.trimmed();
    QStringList names;
    while (rest.startsWith(u'<')) {
        const qsizetype end = rest.indexOf(u'>');
        if (end < 0)
            return trigger;
        names.append(rest.mid(1, end - 1));
        rest = rest.mid(end + 1);
    }
    QStringList parts = rest.split(u'+');
    const QString key = parts.takeLast().trimmed();
    names += parts;
    if (key.isEmpty())
        return trigger;
    uint32_t mods = 0;
    for (const QString& raw : names) {
        const QString name = raw.trimmed().toLower();
        if (name == u"ctrl" || name == u"control" || name == u"primary")
            mods |= X11Keys::controlBit;
        else if (name == u"alt" || name == u"mod1" || name == u"option")
            mods |= X11Keys::optionBit;
        else if (name == u"shift")
            mods |= X11Keys::shiftBit;
        else if (name == u"super" || name == u"logo" || name == u"meta" || name == u"mod4" || name == u"cmd")
            mods |= X11Keys::commandBit;
        else
            return trigger;
    }
    return HotKeySpec{0, mods, key.size() == 1 ? key.toUpper() : key}.display();
}

QString shownKey(HotKeyID id, const HotKeySpec& spec) {
    const auto desktop = desktopKeys.find(rawValue(id));
    if (desktop != desktopKeys.end() && !desktop->second.shown.isEmpty())
        return desktop->second.shown;
    return spec.display();
}

void prepareHotKeys(const Keys& keys, const QString& program, std::function<void()> ready) {
    desktopKeys.clear();
    if (!DesktopSession::wayland()) {
        useX11(QStringLiteral("not a Wayland session"));
        ready();
        return;
    }
    const Ready once = std::make_shared<std::function<void()>>(std::move(ready));
    GlobalShortcutsPortal::probe([keys, program, once](std::optional<uint> version, const QString& why) {
        if (version) {
            usePortal(keys, *version, program, once);
        } else if (DesktopSession::current() == DesktopKind::gnome) {
            useDesktopShortcuts(keys, program,
                                QStringLiteral("Wayland session, GNOME without the shortcut portal: ") + why,
                                once);
        } else {
            useX11(QStringLiteral("Wayland session on ") + DesktopSession::name(DesktopSession::current()) +
                   ", no shortcut portal (" + why + "); keys reach us only while an X11 window is in front");
            settle(once);
        }
    });
}

std::optional<QString> removeDesktopShortcuts() {
    if (auto error =
            GnomeShortcuts::remove({slug(HotKeyID::open), slug(HotKeyID::text), slug(HotKeyID::voice)}))
        return error;
    // Forgotten too, so the next start adds all three again.
    userDefaults().removeObject(addedKey);
    return std::nullopt;
}

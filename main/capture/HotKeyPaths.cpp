// How global keys reach the application in this session. An X11 session: our own key grabs. A Wayland
// session: the desktop's shortcut portal when it offers one; else, on GNOME, the desktop's own custom
// shortcuts, each running `Orvalin --hot-key <name>`, which hands the press to the running copy; else the X11
// grabs through XWayland (keys then reach us only while an X11 window is in front), else nothing.

#include "capture/HotKeys.h"

#include "foundation/Log.h"
#include "platform/DesktopSession.h"
#include "platform/Dispatch.h"
#include "platform/GlobalShortcutsPortal.h"
#include "platform/GnomeShortcuts.h"
#include "platform/X11Display.h"

#include <QCoreApplication>
#include <QPointer>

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
    installHotKeyHandler();
    if (X11HotKeyGrabber::shared().available())
        choose(HotKeyPath::x11, why);
    else
        choose(HotKeyPath::none, why + "; no X display: " + X11Display::unavailableReason());
}

QPointer<GlobalShortcutsPortal> portal;

void takePortalKeys(const Keys& keys) {
    for (const auto& [id, spec] : keys) {
        const QString trigger = portal ? portal->triggers().value(hotKeyName(id)) : QString();
        desktopKeys[rawValue(id)] = {trigger.isEmpty(),
                                     trigger.isEmpty() ? QString() : displayOfTrigger(trigger)};
        log(QStringLiteral("hotkey: portal ") + hotKeyName(id) + " " +
            (trigger.isEmpty() ? QStringLiteral("has no key (refused)") : "= " + trigger));
    }
}

void usePortal(const Keys& keys, uint version, std::function<void()> ready) {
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
    portal->bind(wanted, [keys, ready](const std::optional<QString>& error) {
        if (error)
            log(QStringLiteral("hotkey: shortcut portal: ") + *error);
        takePortalKeys(keys);
        ready();
    });
}

void useDesktopShortcuts(const Keys& keys, const QString& program, const QString& noPortal,
                         std::function<void()> ready) {
    QList<GnomeShortcuts::Wanted> wanted;
    for (const auto& [id, spec] : keys)
        wanted.append(
            {slug(id), desktopName(id), commandFor(program, id), gnomeAccelerator(spec).value_or(QString())});
    Dispatch::inBackground([keys, wanted, noPortal, ready] {
        const auto result = GnomeShortcuts::install(wanted);
        Dispatch::onMain([keys, result, noPortal, ready] {
            if (const auto* failed = std::get_if<QString>(&result)) {
                useX11(QStringLiteral("Wayland session, no shortcut portal (") + noPortal +
                       "), GNOME custom shortcuts unusable (" + *failed +
                       "); keys reach us only while an X11 window is in front");
                ready();
                return;
            }
            choose(HotKeyPath::desktopShortcuts,
                   QStringLiteral("Wayland session, GNOME without the shortcut portal: ") + noPortal);
            hotKeyHandlerInstalled = true;
            const auto& outcomes = std::get<QList<GnomeShortcuts::Outcome>>(result);
            for (const auto& [id, spec] : keys) {
                for (const GnomeShortcuts::Outcome& outcome : outcomes) {
                    if (outcome.slug != slug(id))
                        continue;
                    desktopKeys[rawValue(id)] = {outcome.heldBy.has_value(),
                                                 displayOfTrigger(outcome.binding)};
                    log(QStringLiteral("hotkey: desktop shortcut '") + desktopName(id) + "' " +
                        outcome.binding + " " +
                        (outcome.heldBy  ? "held by " + *outcome.heldBy
                         : outcome.added ? QStringLiteral("added")
                                         : QStringLiteral("kept")));
                }
            }
            ready();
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
    GlobalShortcutsPortal::probe([keys, program, ready](std::optional<uint> version, const QString& why) {
        if (version) {
            usePortal(keys, *version, ready);
        } else if (DesktopSession::current() == DesktopKind::gnome) {
            useDesktopShortcuts(keys, program, why, ready);
        } else {
            useX11(QStringLiteral("Wayland session on ") + DesktopSession::name(DesktopSession::current()) +
                   ", no shortcut portal (" + why + "); keys reach us only while an X11 window is in front");
            ready();
        }
    });
}

std::optional<QString> removeDesktopShortcuts() {
    return GnomeShortcuts::remove({slug(HotKeyID::open), slug(HotKeyID::text), slug(HotKeyID::voice)});
}

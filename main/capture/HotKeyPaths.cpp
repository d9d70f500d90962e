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
#include <QSet>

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

// What this run asked for, kept for the paths taken later in the run.
Keys wantedKeys;
QString wantedProgram;
QPointer<GlobalShortcutsPortal> portal;
QPointer<GnomeShortcuts::Monitor> gnomeMonitor;
// Names of the portal's frontend and backends, and of the shortcut daemon behind them, that went while it
// held our keys, and those of them still away; once none is, the keys are bound again, or only read again
// when the daemon alone went (the backend's session lives on and gives the daemon its keys again).
QSet<QString> went;
QSet<QString> missing;
// A portal is being asked or bound; what the bus reports meanwhile is settled by its answer.
bool trying = false;
// Keys the user cleared in the desktop's settings this run: still without a key after a new session, they
// are off, not refused. Where the desktop's shortcut daemon can be asked (KDE), its answer at each binding
// decides, in every run.
QSet<uint32_t> clearedByUser;
// Each preparation of the keys; an answer that comes after the next one began is dropped.
int generation = 0;

// The GNOME entries this copy has added, by slug, so an entry the user took away is not added back.
const QString addedKey = QStringLiteral("desktopShortcutsAdded");
// Ours in this run: on GNOME's list at some time, or taken off it by the user before. One taken off stays off
// until the next start, also when `--hot-key remove` in another process made the preferences forget it
// meanwhile.
QStringList oursThisRun;

void keysChanged() {
    if (onDesktopKeysChanged)
        onDesktopKeysChanged();
}

// ready runs once, when registering can first be tried; a later settling (a fallback, a rebind) reports a
// change of keys instead.
using Ready = std::shared_ptr<std::function<void()>>;
Ready noReady() {
    return std::make_shared<std::function<void()>>();
}
void settle(const Ready& ready) {
    if (*ready) {
        const auto run = std::move(*ready);
        *ready = nullptr;
        run();
    } else {
        keysChanged();
    }
}

// byUser: the keys come from a change the user made in the desktop's settings, not from binding.
void takePortalKeys(bool byUser) {
    for (const auto& [id, spec] : wantedKeys) {
        const uint32_t raw = rawValue(id);
        const QString trigger = portal ? portal->triggers().value(hotKeyName(id)) : QString();
        // A key the desktop's daemon gave another application was not cleared by the user; one it keeps
        // without a key while nobody else holds that key was.
        const bool elsewhere = portal && portal->heldElsewhere().contains(hotKeyName(id));
        const bool cleared = portal && portal->withoutKey().contains(hotKeyName(id));
        if (!trigger.isEmpty() || elsewhere)
            clearedByUser.remove(raw);
        else if (byUser || cleared)
            clearedByUser.insert(raw);
        const KeyState state = !trigger.isEmpty()            ? KeyState::ok
                               : clearedByUser.contains(raw) ? KeyState::off
                                                             : KeyState::held;
        desktopKeys[raw] = {state, trigger.isEmpty() ? QString() : displayOfTrigger(trigger)};
        log(QStringLiteral("hotkey: portal ") + hotKeyName(id) + " " +
            (state == KeyState::ok ? "= " + trigger
             : cleared ? QStringLiteral("has no key (none in the desktop's settings; no other app holds it)")
             : state == KeyState::off ? QStringLiteral("has no key (cleared in the desktop's settings)")
             : elsewhere ? QStringLiteral("has no key (the desktop's shortcut daemon gave it to another app)")
                         : QStringLiteral("has no key (refused)")));
    }
}

// The desktop's service went: the keys stay as the user knows them, but nothing carries them.
void markUnavailable() {
    for (const auto& [id, spec] : wantedKeys)
        desktopKeys[rawValue(id)].state = KeyState::unavailable;
}

void useDesktopShortcuts(const QString& why, const Ready& ready);

// The next path after the portal: GNOME's own shortcuts there, else our grabs.
void afterPortal(const QString& failure, const Ready& ready) {
    desktopKeys.clear();
    missing.clear();
    if (DesktopSession::current() == DesktopKind::gnome) {
        useDesktopShortcuts(QStringLiteral("Wayland session, GNOME; the shortcut portal failed: ") + failure,
                            ready);
        return;
    }
    useX11(QStringLiteral("Wayland session on ") + DesktopSession::name(DesktopSession::current()) +
           ", the shortcut portal failed (" + failure +
           "); keys reach us only while an X11 window is in front");
    settle(ready);
}

QList<GlobalShortcutsPortal::Wanted> portalWanted() {
    QList<GlobalShortcutsPortal::Wanted> wanted;
    for (const auto& [id, spec] : wantedKeys)
        wanted.append({hotKeyName(id), desktopName(id), portalTrigger(spec).value_or(QString())});
    return wanted;
}

// launch: the first path of the run; late: a portal that appeared while our grabs stood in, which keep the
// keys when it fails; again: a new session after the portal's service came back.
enum class Attempt { launch, late, again };

void bindPortal(const QString& why, Attempt attempt, const Ready& ready) {
    trying = true;
    if (attempt == Attempt::launch)
        hotKeyPath = HotKeyPath::portal; // logged once the desktop holds the keys
    if (attempt != Attempt::again) {
        delete portal.data(); // one session per run; a second preparation replaces the first
        portal = new GlobalShortcutsPortal(QCoreApplication::instance());
        portal->onActivated = [](const QString& name) { hotKeyPressed(name); };
        portal->onChanged = [] {
            takePortalKeys(true);
            // Whatever the desktop reports, nothing carries the keys while a part of it is away.
            if (!missing.isEmpty())
                markUnavailable();
            keysChanged();
        };
    }
    portal->bind(portalWanted(), [why, attempt, ready](const std::optional<QString>& error) {
        trying = false;
        // Keys the user cleared are the user's choice, not a failure of the path.
        const bool none = !error && portal && portal->triggers().isEmpty() && portal->withoutKey().isEmpty();
        if (error || none) {
            const QString failure = error ? *error : QStringLiteral("it gave none of the keys");
            log(QStringLiteral("hotkey: shortcut portal: ") + failure);
            if (portal)
                portal->deleteLater();
            if (attempt == Attempt::late) {
                log(QStringLiteral("hotkey: keys stay on ") + toString(hotKeyPath));
                keysChanged();
                return;
            }
            afterPortal(failure, ready);
            return;
        }
        missing.clear();
        if (attempt != Attempt::again) {
            // Our grabs let go of the keys as they are registered again on this path.
            choose(HotKeyPath::portal, why);
            hotKeyHandlerInstalled = true;
        }
        takePortalKeys(false);
        settle(ready);
    });
}

QString portalWhy(uint version) {
    return QStringLiteral("Wayland session, ") + GlobalShortcutsPortal::interface + " version " +
           QString::number(version);
}

void takeLatePortal(uint version) {
    // The desktop's service cannot take a key our grabs still hold; they come back if it fails.
    releaseHotKeyGrabs();
    bindPortal(portalWhy(version) + "; it came after the start", Attempt::late, noReady());
}

// The frontend or a backend of the portal, or the desktop's shortcut daemon behind it, came or went on the
// bus.
void portalNameChanged(const QString& name, bool present) {
    if (trying)
        return;
    const bool frontend = name == GlobalShortcutsPortal::service;
    if (hotKeyPath == HotKeyPath::portal && portal) {
        // A restart of either side forgets our session, and with it every key, often without a word.
        if (!present) {
            const bool first = missing.isEmpty();
            if (first)
                went.clear();
            went.insert(name);
            missing.insert(name);
            if (!first)
                return;
            log(frontend ? QStringLiteral("hotkey: shortcut portal gone; keys not held until it is back")
                : name == GlobalShortcutsPortal::kdeDaemon
                    ? "hotkey: shortcut daemon " + name + " gone; keys not held until it is back"
                    : "hotkey: shortcut portal backend " + name + " gone; keys not held until it is back");
            markUnavailable();
            keysChanged();
            return;
        }
        if (!missing.remove(name) || !missing.isEmpty())
            return;
        if (went == QSet<QString>{GlobalShortcutsPortal::kdeDaemon}) {
            // A new session now would only be undone by the old one's end, which takes the same keys away.
            log(QStringLiteral("hotkey: shortcut daemon back; reading the keys again"));
            portal->refresh([] {
                takePortalKeys(false);
                keysChanged();
            });
            return;
        }
        log(QStringLiteral("hotkey: shortcut portal back; binding the keys again"));
        bindPortal(QString(), Attempt::again, noReady());
        return;
    }
    // Our grabs stand in for a portal that was missing, slow or refused at the start: try it once it is
    // there.
    if (present && frontend && DesktopSession::wayland() &&
        (hotKeyPath == HotKeyPath::x11 || hotKeyPath == HotKeyPath::none)) {
        log(QStringLiteral("hotkey: shortcut portal appeared; asking it for the keys"));
        trying = true;
        GlobalShortcutsPortal::probe([asked = generation](std::optional<uint> version, const QString& why) {
            if (asked != generation)
                return;
            if (!version) {
                trying = false;
                log(QStringLiteral("hotkey: shortcut portal: ") + why + "; keys stay on " +
                    toString(hotKeyPath));
                return;
            }
            takeLatePortal(*version);
        });
    }
}

// A portal that is there but did not answer the first question in time may be stuck only for a while: its
// answer, whenever it comes, is taken up as a portal that came after the start would be.
void awaitStalledPortal() {
    GlobalShortcutsPortal::probe(
        [asked = generation](std::optional<uint> version, const QString&) {
            if (asked != generation || !version || trying ||
                (hotKeyPath != HotKeyPath::x11 && hotKeyPath != HotKeyPath::none))
                return;
            log(QStringLiteral("hotkey: shortcut portal answered at last; asking it for the keys"));
            trying = true;
            takeLatePortal(*version);
        },
        true);
}

DesktopKey desktopKeyOf(const GnomeShortcuts::Outcome& outcome) {
    const KeyState state = outcome.removed || outcome.unset ? KeyState::off
                           : outcome.heldBy                 ? KeyState::held
                                                            : KeyState::ok;
    // A binding the desktop cannot read is shown as a key left empty is.
    return {state, outcome.unset ? QString() : displayOfTrigger(outcome.binding)};
}

QList<GnomeShortcuts::Wanted> gnomeWanted() {
    QList<GnomeShortcuts::Wanted> wanted;
    for (const auto& [id, spec] : wantedKeys)
        wanted.append({slug(id), desktopName(id), commandFor(wantedProgram, id),
                       gnomeAccelerator(spec).value_or(QString())});
    return wanted;
}

// The desktop's answer for the key, if it gave one.
const GnomeShortcuts::Outcome* outcomeFor(const QList<GnomeShortcuts::Outcome>& outcomes, HotKeyID id) {
    for (const GnomeShortcuts::Outcome& outcome : outcomes)
        if (outcome.slug == slug(id))
            return &outcome;
    return nullptr;
}

// The entries we added to the desktop's settings before. When the preferences that say so cannot be read,
// each counts as added, so none the user removed comes back.
QStringList entriesAddedBefore(const QList<GnomeShortcuts::Wanted>& wanted) {
    if (userDefaults().isReadable())
        return userDefaults().stringArray(addedKey).value_or(QStringList());
    QStringList all;
    for (const GnomeShortcuts::Wanted& each : wanted)
        all << each.slug;
    return all;
}

// Takes the desktop's answer for each key: what stands behind it, logged where it is new (every key at the
// start), and the entries we added remembered. Answers whether a key changed.
bool takeOutcomes(const QList<GnomeShortcuts::Outcome>& outcomes, const QStringList& addedBefore,
                  bool start) {
    bool changed = false;
    QStringList added = addedBefore;
    for (const auto& [id, spec] : wantedKeys) {
        const GnomeShortcuts::Outcome* found = outcomeFor(outcomes, id);
        if (!found)
            continue;
        const GnomeShortcuts::Outcome& outcome = *found;
        if ((outcome.added || outcome.kept) && !added.contains(outcome.slug))
            added.append(outcome.slug);
        if ((outcome.added || outcome.kept || outcome.removed) && !oursThisRun.contains(outcome.slug))
            oursThisRun.append(outcome.slug);
        const DesktopKey now = desktopKeyOf(outcome);
        const auto before = desktopKeys.find(rawValue(id));
        const bool differs = before == desktopKeys.end() || before->second != now;
        changed = changed || differs;
        desktopKeys[rawValue(id)] = now;
        if (start || outcome.added)
            log(QStringLiteral("hotkey: desktop shortcut '") + desktopName(id) + "' " + outcome.binding +
                " " +
                (outcome.removed ? QStringLiteral("removed in the desktop's settings; not added again")
                 : outcome.unset && (outcome.binding.isEmpty() || outcome.binding == u"disabled")
                     ? QStringLiteral("has no key in the desktop's settings")
                 : outcome.unset  ? QStringLiteral("is no key the desktop can read; off")
                 : outcome.heldBy ? "held by " + *outcome.heldBy
                 : outcome.added  ? QStringLiteral("added")
                                  : QStringLiteral("kept")));
    }
    if (added != addedBefore)
        userDefaults().set(addedKey, added);
    return changed;
}

// The user changed the entries in the desktop's settings while we run: what the keys are now. A key another
// entry of the user's let go of (moved to another key, deleted) is taken up at once; an entry of ours the
// user took away stays away.
void followDesktopShortcuts() {
    const QList<GnomeShortcuts::Wanted> wanted = gnomeWanted();
    const QStringList addedBefore = entriesAddedBefore(wanted);
    QStringList notAgain = addedBefore;
    for (const QString& one : oursThisRun)
        if (!notAgain.contains(one))
            notAgain.append(one);
    Dispatch::inBackground([wanted, addedBefore, notAgain, asked = generation] {
        const auto result = GnomeShortcuts::install(wanted, notAgain);
        Dispatch::onMain([result, addedBefore, asked] {
            if (asked != generation || hotKeyPath != HotKeyPath::desktopShortcuts)
                return;
            const auto* outcomes = std::get_if<QList<GnomeShortcuts::Outcome>>(&result);
            if (!outcomes) {
                log(QStringLiteral("hotkey: desktop shortcuts not read: ") + std::get<QString>(result));
                return;
            }
            if (takeOutcomes(*outcomes, addedBefore, false))
                keysChanged();
        });
    });
}

} // namespace

void stopFollowingDesktopShortcuts() {
    ++generation;
    delete gnomeMonitor.data();
}

namespace {

void useDesktopShortcuts(const QString& why, const Ready& ready) {
    const QList<GnomeShortcuts::Wanted> wanted = gnomeWanted();
    const QStringList addedBefore = entriesAddedBefore(wanted);
    Dispatch::inBackground([wanted, why, addedBefore, ready, asked = generation] {
        const auto result = GnomeShortcuts::install(wanted, addedBefore);
        Dispatch::onMain([result, why, addedBefore, ready, asked] {
            if (asked != generation)
                return;
            if (const auto* failed = std::get_if<QString>(&result)) {
                useX11(why + "; GNOME custom shortcuts unusable (" + *failed +
                       "); keys reach us only while an X11 window is in front");
                settle(ready);
                return;
            }
            choose(HotKeyPath::desktopShortcuts, why);
            hotKeyHandlerInstalled = true;
            takeOutcomes(std::get<QList<GnomeShortcuts::Outcome>>(result), addedBefore, true);
            // Keys the user changes in the desktop's settings from now on show at once.
            if (!gnomeMonitor) {
                QStringList slugs;
                for (const auto& [id, spec] : wantedKeys)
                    slugs.append(slug(id));
                gnomeMonitor =
                    new GnomeShortcuts::Monitor(slugs, followDesktopShortcuts, QCoreApplication::instance());
            }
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
    ++generation;
    desktopKeys.clear();
    missing.clear();
    clearedByUser.clear();
    oursThisRun.clear();
    delete gnomeMonitor.data();
    delete portal.data();
    wantedKeys = keys;
    wantedProgram = program;
    if (!DesktopSession::wayland()) {
        useX11(QStringLiteral("not a Wayland session"));
        ready();
        return;
    }
    static bool watching = false;
    if (!watching) {
        watching = true;
        new PortalNameWatch(portalNameChanged, QCoreApplication::instance());
    }
    const Ready once = std::make_shared<std::function<void()>>(std::move(ready));
    trying = true;
    GlobalShortcutsPortal::probe([once, asked = generation](std::optional<uint> version, const QString& why) {
        if (asked != generation)
            return;
        trying = false;
        if (version) {
            bindPortal(portalWhy(*version), Attempt::launch, once);
        } else if (DesktopSession::current() == DesktopKind::gnome) {
            useDesktopShortcuts(QStringLiteral("Wayland session, GNOME without the shortcut portal: ") + why,
                                once);
        } else {
            useX11(QStringLiteral("Wayland session on ") + DesktopSession::name(DesktopSession::current()) +
                   ", no shortcut portal (" + why + "); keys reach us only while an X11 window is in front");
            settle(once);
        }
        if (!version && why.startsWith(GlobalShortcutsPortal::noReply))
            awaitStalledPortal();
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

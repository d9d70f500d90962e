#include "platform/GnomeShortcuts.h"

#include "platform/GlibThread.h"

#include <QTimer>

#include <xkbcommon/xkbcommon.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

// GIO names a structure field as Qt names a keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

namespace GnomeShortcuts {

namespace {

// The thread every use of the settings runs on: a settings store made there (the key-file store watches its
// file from the thread it was made on) keeps reporting there after the Monitor that made it is gone.
GlibThread settingsThread;

// The store answers at once unless it hangs (a home folder on a dead network share, a settings service that
// stopped): then the caller goes on without it.
constexpr std::chrono::seconds storeLimit{10};
constexpr std::chrono::seconds followLimit{5};

struct Unref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Settings = std::unique_ptr<GSettings, Unref>;

// A path GSettings takes: it refuses any other one outright.
bool usablePath(const QString& path) {
    return path.startsWith(u'/') && path.endsWith(u'/') && !path.contains(QStringLiteral("//"));
}

// The settings of an installed schema (at path for an entry), or nothing.
Settings settingsOf(const QString& schemaId, const QString& path = {}) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source || (!path.isEmpty() && !usablePath(path)))
        return nullptr;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, schemaId.toUtf8().constData(), TRUE);
    if (!schema)
        return nullptr;
    Settings settings(
        g_settings_new_full(schema, nullptr, path.isEmpty() ? nullptr : path.toUtf8().constData()));
    g_settings_schema_unref(schema);
    return settings;
}

// A string key as one item, a string-list key as its items; nothing for a key of another type.
std::optional<QStringList> stringsOf(GSettings* settings, const char* key) {
    GVariant* value = g_settings_get_value(settings, key);
    std::optional<QStringList> texts;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
        texts = QStringList{QString::fromUtf8(g_variant_get_string(value, nullptr))};
    } else if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING_ARRAY)) {
        texts = QStringList();
        const gchar** items = g_variant_get_strv(value, nullptr);
        for (const gchar** item = items; *item; ++item)
            texts->append(QString::fromUtf8(*item));
        g_free(items);
    }
    g_variant_unref(value);
    return texts;
}

QStringList keysOf(GSettings* settings) {
    GSettingsSchema* schema = nullptr;
    g_object_get(settings, "settings-schema", &schema, nullptr);
    QStringList keys;
    gchar** names = g_settings_schema_list_keys(schema);
    for (gchar** name = names; *name; ++name)
        keys.append(QString::fromUtf8(*name));
    g_strfreev(names);
    g_settings_schema_unref(schema);
    return keys;
}

Entry readEntry(const QString& path) {
    Entry entry{path, {}, {}, {}};
    if (const Settings settings = settingsOf(entrySchema, path)) {
        entry.name = stringsOf(settings.get(), "name").value_or(QStringList()).value(0);
        entry.command = stringsOf(settings.get(), "command").value_or(QStringList()).value(0);
        entry.binding = stringsOf(settings.get(), "binding").value_or(QStringList()).value(0);
    }
    return entry;
}

std::optional<QStringList> readList() {
    const Settings list = settingsOf(listSchema);
    if (!list)
        return std::nullopt;
    return stringsOf(list.get(), listKey.toUtf8().constData());
}

bool setText(GSettings* settings, const char* key, const QString& text) {
    return g_settings_set_string(settings, key, text.toUtf8().constData());
}

bool writeList(const QStringList& paths) {
    const Settings list = settingsOf(listSchema);
    if (!list)
        return false;
    QList<QByteArray> bytes;
    std::vector<const gchar*> items;
    for (const QString& path : paths)
        bytes.append(path.toUtf8());
    for (const QByteArray& one : bytes)
        items.push_back(one.constData());
    items.push_back(nullptr);
    return g_settings_set_strv(list.get(), listKey.toUtf8().constData(), items.data());
}

} // namespace

QString stringText(const QString& text) {
    QString escaped = text;
    escaped.replace(u'\\', QStringLiteral("\\\\")).replace(u'\'', QStringLiteral("\\'"));
    return "'" + escaped + "'";
}

QString stringsText(const QStringList& texts) {
    if (texts.isEmpty())
        return QStringLiteral("@as []");
    QStringList quoted;
    for (const QString& text : texts)
        quoted.append(stringText(text));
    return "[" + quoted.join(QStringLiteral(", ")) + "]";
}

std::optional<QStringList> parseStrings(const QString& input) {
    QString text = input.trimmed();
    if (text.startsWith(u"@as "))
        text = text.mid(4).trimmed();
    const bool list = text.startsWith(u'[');
    if (!list && !text.startsWith(u'\'') && !text.startsWith(u'"'))
        return std::nullopt;
    QStringList items;
    qsizetype at = list ? 1 : 0;
    const auto skipSpace = [&] {
        while (at < text.size() && text[at].isSpace())
            ++at;
    };
    while (true) {
        skipSpace();
        if (list && at < text.size() && text[at] == u']' && items.isEmpty())
            return at + 1 == text.size() ? std::optional(items) : std::nullopt;
        if (at >= text.size() || (text[at] != u'\'' && text[at] != u'"'))
            return std::nullopt;
        const QChar quote = text[at++];
        QString item;
        while (at < text.size() && text[at] != quote) {
            if (text[at] == u'\\' && at + 1 < text.size())
                ++at;
            item += text[at++];
        }
        if (at >= text.size())
            return std::nullopt;
        ++at;
        items.append(item);
        skipSpace();
        if (!list)
            return at == text.size() ? std::optional(items) : std::nullopt;
        if (at < text.size() && text[at] == u',') {
            ++at;
            continue;
        }
        if (at < text.size() && text[at] == u']' && at + 1 == text.size())
            return items;
        return std::nullopt;
    }
}

std::optional<QString> normalAccelerator(const QString& accelerator) {
    // As the desktop reads a binding: modifiers in angle brackets (names it does not know are passed over),
    // then one key, named as a key symbol (any case, "XF86" implied) or as a key code ("0x26"). Empty and
    // "disabled" are no key; so is a text it cannot read, and modifiers alone, which grab nothing.
    if (accelerator == u"disabled")
        return std::nullopt;
    QString rest = accelerator;
    QStringList mods;
    while (rest.startsWith(u'<')) {
        const qsizetype end = rest.indexOf(u'>');
        const QString name = rest.mid(1, end < 0 ? -1 : end - 1).toLower();
        rest = end < 0 ? QString() : rest.mid(end + 1);
        if (name == u"control" || name == u"ctrl" || name == u"ctl" || name == u"primary")
            mods.append(QStringLiteral("control"));
        else if (name == u"shift" || name == u"shft")
            mods.append(QStringLiteral("shift"));
        else if (name == u"alt" || name == u"mod1")
            mods.append(QStringLiteral("alt"));
        else if (name == u"super" || name == u"mod4")
            mods.append(QStringLiteral("super"));
        else if (name == u"meta" || name == u"hyper" || name == u"mod2" || name == u"mod3" || name == u"mod5")
            mods.append(name);
    }
    if (rest.isEmpty())
        return std::nullopt;
    const bool keyCode = rest.size() >= 4 && rest.startsWith(QLatin1String("0x")) &&
                         isxdigit(rest[2].toLatin1()) && isxdigit(rest[3].toLatin1());
    if (!keyCode && rest != u"Above_Tab") {
        const QByteArray name = rest.toUtf8();
        if (xkb_keysym_from_name(name.constData(), XKB_KEYSYM_CASE_INSENSITIVE) == XKB_KEY_NoSymbol &&
            xkb_keysym_from_name(("XF86" + name).constData(), XKB_KEYSYM_CASE_INSENSITIVE) ==
                XKB_KEY_NoSymbol)
            return std::nullopt;
    }
    mods.sort();
    mods.removeDuplicates();
    mods.append(rest.toLower());
    return mods.join(u'+');
}

std::optional<QString> heldBy(const QString& accelerator, const QList<Entry>& others,
                              const QList<std::pair<QString, QStringList>>& system) {
    const std::optional<QString> wanted = normalAccelerator(accelerator);
    if (!wanted)
        return QStringLiteral("no key set");
    for (const Entry& entry : others)
        if (normalAccelerator(entry.binding) == wanted)
            return QStringLiteral("custom shortcut '") + entry.name + "'";
    for (const auto& [label, accelerators] : system)
        for (const QString& one : accelerators)
            if (normalAccelerator(one) == wanted)
                return label;
    return std::nullopt;
}

namespace {

// The list, its entries and the desktop's own keys, as they are now.
struct Survey {
    QStringList list;
    QList<Entry> entries;
    QList<std::pair<QString, QStringList>> system;
};

std::variant<Survey, QString> survey() {
    const std::optional<QStringList> list = readList();
    if (!list)
        return QStringLiteral("cannot read ") + listSchema + " " + listKey;
    Survey now{*list, {}, {}};
    for (const QString& path : *list)
        now.entries.append(readEntry(path));
    for (const QString& schema : systemSchemas) {
        const Settings settings = settingsOf(schema);
        if (!settings)
            continue;
        for (const QString& key : keysOf(settings.get()))
            if (!(schema == listSchema && key == listKey))
                if (const auto accelerators = stringsOf(settings.get(), key.toUtf8().constData()))
                    now.system.append({schema + " " + key, *accelerators});
    }
    return now;
}

// One wanted entry against the list; mine points at it when it is on the list.
Outcome outcomeOf(const Wanted& one, const Survey& now, const QStringList& addedBefore, const Entry** mine) {
    const QString path = entryFolder + one.slug + "/";
    const auto at = std::find_if(now.entries.begin(), now.entries.end(),
                                 [&](const Entry& entry) { return entry.path == path; });
    *mine = at != now.entries.end() ? &*at : nullptr;
    Outcome outcome{one.slug, *mine ? (*mine)->binding : one.binding, std::nullopt, false};
    outcome.kept = *mine != nullptr;
    if (!*mine && addedBefore.contains(one.slug)) {
        outcome.removed = true;
        return outcome;
    }
    if (!normalAccelerator(outcome.binding)) {
        outcome.unset = true;
        return outcome;
    }
    QList<Entry> others;
    std::copy_if(now.entries.begin(), now.entries.end(), std::back_inserter(others),
                 [&](const Entry& entry) { return entry.path != path; });
    outcome.heldBy = heldBy(outcome.binding, others, now.system);
    return outcome;
}

// install, on the settings thread: everything read there, only what must change written.
std::variant<QList<Outcome>, QString> installHere(const QList<Wanted>& wanted,
                                                  const QStringList& addedBefore) {
    auto surveyed = survey();
    if (const auto* failed = std::get_if<QString>(&surveyed))
        return *failed;
    const Survey& now = std::get<Survey>(surveyed);

    QList<Outcome> outcomes;
    QStringList appended;
    for (const Wanted& one : wanted) {
        const QString path = entryFolder + one.slug + "/";
        const Entry* mine = nullptr;
        Outcome outcome = outcomeOf(one, now, addedBefore, &mine);
        if (mine) {
            // Ours already: the program may have moved since; the key stays as the user left it. An entry
            // taken off the list since the survey (`--hot-key remove` empties it next) is left alone.
            if (mine->command == one.command && mine->name == one.name) {
                outcomes.append(outcome);
                continue;
            }
            if (!readList().value_or(QStringList()).contains(path)) {
                outcome.kept = false;
                outcome.removed = addedBefore.contains(one.slug);
                outcomes.append(outcome);
                continue;
            }
            const Settings entry = settingsOf(entrySchema, path);
            if (!entry || (mine->command != one.command && !setText(entry.get(), "command", one.command)) ||
                (mine->name != one.name && !setText(entry.get(), "name", one.name)))
                return QStringLiteral("cannot update ") + path;
        } else if (!outcome.removed && !outcome.unset && !outcome.heldBy) {
            // The entry is complete before the list names it, so the daemon never sees half of it.
            const Settings entry = settingsOf(entrySchema, path);
            if (!entry || !setText(entry.get(), "name", one.name) ||
                !setText(entry.get(), "command", one.command) ||
                !setText(entry.get(), "binding", one.binding))
                return QStringLiteral("cannot write ") + path;
            appended.append(path);
            outcome.added = true;
        }
        outcomes.append(outcome);
    }
    if (!appended.isEmpty()) {
        // Read again just before writing, so an entry the user added meanwhile is kept.
        QStringList list = readList().value_or(now.list);
        for (const QString& path : appended)
            if (!list.contains(path))
                list.append(path);
        if (!writeList(list))
            return QStringLiteral("cannot write ") + listSchema + " " + listKey;
    }
    // Written through to the store before we answer.
    g_settings_sync();
    return outcomes;
}

std::optional<QString> removeHere(const QStringList& slugs) {
    const std::optional<QStringList> list = readList();
    if (!list)
        return QStringLiteral("cannot read ") + listSchema + " " + listKey;
    QStringList kept = *list;
    for (const QString& slug : slugs)
        kept.removeAll(entryFolder + slug + "/");
    if (kept != *list && !writeList(kept))
        return QStringLiteral("cannot write ") + listSchema + " " + listKey;
    for (const QString& slug : slugs)
        if (const Settings entry = settingsOf(entrySchema, entryFolder + slug + "/"))
            for (const QString& key : keysOf(entry.get()))
                g_settings_reset(entry.get(), key.toUtf8().constData());
    g_settings_sync();
    return std::nullopt;
}

QString noAnswer() {
    return QStringLiteral("the settings store did not answer within ") + QString::number(storeLimit.count()) +
           " s";
}

} // namespace

std::variant<QList<Outcome>, QString> install(const QList<Wanted>& wanted, const QStringList& addedBefore) {
    auto result = std::make_shared<std::variant<QList<Outcome>, QString>>();
    if (!settingsThread.run([result, wanted, addedBefore] { *result = installHere(wanted, addedBefore); },
                            storeLimit))
        return noAnswer();
    return *result;
}

std::optional<QString> remove(const QStringList& slugs) {
    auto result = std::make_shared<std::optional<QString>>();
    if (!settingsThread.run([result, slugs] { *result = removeHere(slugs); }, storeLimit))
        return noAnswer();
    return *result;
}

// Tells the Monitor's GUI-thread side of a change, for as long as the Monitor lives.
struct Monitor::Link {
    std::mutex lock;
    QTimer* quiet = nullptr;

    void poke() {
        const std::lock_guard<std::mutex> held(lock);
        if (quiet)
            QMetaObject::invokeMethod(quiet, qOverload<>(&QTimer::start));
    }
};

// What a Monitor follows, used on the settings thread only.
struct Monitor::Watch {
    std::shared_ptr<Link> link;
    QStringList ours;
    GSettings* list = nullptr;
    GSettingsSchema* entrySchema = nullptr;
    std::map<QString, GSettings*> entries; // by settings path

    // GSettings reports a key's changes only once the key has been read with a handler connected.
    static void readAll(GSettings* settings) {
        for (const QString& key : keysOf(settings))
            g_variant_unref(g_settings_get_value(settings, key.toUtf8().constData()));
    }

    static void entryChanged(GSettings*, gchar*, gpointer data) { static_cast<Watch*>(data)->link->poke(); }
    static void listChanged(GSettings*, gchar*, gpointer data) {
        auto* watch = static_cast<Watch*>(data);
        watch->followListed();
        watch->link->poke();
    }

    void drop(GSettings* settings) {
        g_signal_handlers_disconnect_by_data(settings, this);
        g_object_unref(settings);
    }

    // Ours and the entries on the list now: new ones are followed, those that went are let go.
    void followListed() {
        QStringList wanted = ours;
        for (const QString& path : stringsOf(list, listKey.toUtf8().constData()).value_or(QStringList()))
            if (usablePath(path) && !wanted.contains(path))
                wanted.append(path);
        for (auto it = entries.begin(); it != entries.end();)
            if (wanted.contains(it->first)) {
                ++it;
            } else {
                drop(it->second);
                it = entries.erase(it);
            }
        for (const QString& path : wanted)
            if (!entries.count(path)) {
                GSettings* entry = g_settings_new_full(entrySchema, nullptr, path.toUtf8().constData());
                g_signal_connect(entry, "changed", G_CALLBACK(entryChanged), this);
                readAll(entry);
                entries[path] = entry;
            }
    }

    void start() {
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        if (!source)
            return;
        GSettingsSchema* listed =
            g_settings_schema_source_lookup(source, listSchema.toUtf8().constData(), TRUE);
        entrySchema =
            g_settings_schema_source_lookup(source, GnomeShortcuts::entrySchema.toUtf8().constData(), TRUE);
        if (listed && entrySchema) {
            list = g_settings_new_full(listed, nullptr, nullptr);
            g_signal_connect(list, ("changed::" + listKey).toUtf8().constData(), G_CALLBACK(listChanged),
                             this);
            followListed();
        }
        if (listed)
            g_settings_schema_unref(listed);
    }

    void stop() {
        for (const auto& [path, entry] : entries)
            drop(entry);
        entries.clear();
        if (list)
            drop(list);
        list = nullptr;
        if (entrySchema)
            g_settings_schema_unref(entrySchema);
        entrySchema = nullptr;
    }
};

Monitor::Monitor(const QStringList& slugs, std::function<void()> changed, QObject* parent)
    : QObject(parent), watch_(std::make_unique<Watch>()), link_(std::make_shared<Link>()),
      quiet_(new QTimer(this)) {
    // One change in the settings often comes as several (an entry reset key by key): answer once.
    quiet_->setSingleShot(true);
    quiet_->setInterval(200);
    connect(quiet_, &QTimer::timeout, this, [changed] { changed(); });
    link_->quiet = quiet_;
    watch_->link = link_;
    for (const QString& slug : slugs)
        watch_->ours.append(entryFolder + slug + "/");
    // The entries are followed before we go on, so a change made from now on is seen. Reading them takes
    // no time; a store that hangs is not waited for long.
    settingsThread.run([watch = watch_.get()] { watch->start(); }, followLimit);
}

Monitor::~Monitor() {
    // Nothing reports to us once this has run.
    {
        const std::lock_guard<std::mutex> held(link_->lock);
        link_->quiet = nullptr;
    }
    // A store that hangs is not waited for long either (this runs as the application quits): the thread
    // then lets go of what it follows whenever it comes back, and keeps that much for good.
    if (!settingsThread.run([watch = watch_.get()] { watch->stop(); }, followLimit))
        (void)watch_.release();
}

} // namespace GnomeShortcuts

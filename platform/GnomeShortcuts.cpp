#include "platform/GnomeShortcuts.h"

#include "platform/ChildProcess.h"

#include <QStandardPaths>
#include <QTimer>

#include <algorithm>
#include <future>
#include <map>
#include <thread>

// GIO names a structure field as Qt names a keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

namespace GnomeShortcuts {

namespace {

// Runs gsettings with the arguments; its standard output when it succeeded.
std::optional<QString> gsettings(const QStringList& args) {
    const QString program = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
    if (program.isEmpty())
        return std::nullopt;
    const ChildResult result = ChildProcess::run(program, args, 10, std::nullopt, {}, true);
    if (!result.launched || result.timedOut || result.status != 0)
        return std::nullopt;
    return QString::fromUtf8(result.out).trimmed();
}

QString entryAt(const QString& path) {
    return entrySchema + ":" + path;
}

// The keys of one schema (or one entry) as "key" -> printed value, from a recursive listing.
QList<std::pair<QString, QString>> listing(const QString& schema) {
    QList<std::pair<QString, QString>> keys;
    const std::optional<QString> out = gsettings({QStringLiteral("list-recursively"), schema});
    if (!out)
        return keys;
    for (const QString& line : out->split(u'\n', Qt::SkipEmptyParts)) {
        const QStringList parts = line.split(u' ');
        if (parts.size() >= 3)
            keys.append({parts[1], parts.mid(2).join(u' ')});
    }
    return keys;
}

Entry readEntry(const QString& path) {
    Entry entry{path, {}, {}, {}};
    for (const auto& [key, value] : listing(entryAt(path))) {
        const QString text = parseStrings(value).value_or(QStringList()).value(0);
        if (key == u"name")
            entry.name = text;
        else if (key == u"command")
            entry.command = text;
        else if (key == u"binding")
            entry.binding = text;
    }
    return entry;
}

bool setKey(const QString& schema, const QString& key, const QString& value) {
    return gsettings({QStringLiteral("set"), schema, key, value}).has_value();
}

std::optional<QStringList> readList() {
    const std::optional<QString> out = gsettings({QStringLiteral("get"), listSchema, listKey});
    return out ? parseStrings(*out) : std::nullopt;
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
    QString rest = accelerator.trimmed();
    QStringList mods;
    while (rest.startsWith(u'<')) {
        const qsizetype end = rest.indexOf(u'>');
        if (end < 0)
            return std::nullopt;
        const QString name = rest.mid(1, end - 1).toLower();
        rest = rest.mid(end + 1);
        if (name == u"control" || name == u"ctrl" || name == u"primary")
            mods.append(QStringLiteral("control"));
        else if (name == u"alt" || name == u"mod1")
            mods.append(QStringLiteral("alt"));
        else if (name == u"super" || name == u"mod4")
            mods.append(QStringLiteral("super"));
        else if (name == u"shift" || name == u"meta" || name == u"hyper")
            mods.append(name);
        else
            return std::nullopt;
    }
    if (rest.isEmpty())
        return std::nullopt;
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
    for (const QString& schema : systemSchemas)
        for (const auto& [key, value] : listing(schema))
            if (!(schema == listSchema && key == listKey))
                if (const auto accelerators = parseStrings(value))
                    now.system.append({schema + " " + key, *accelerators});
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

} // namespace

std::variant<QList<Outcome>, QString> install(const QList<Wanted>& wanted, const QStringList& addedBefore) {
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
        const QString at = entryAt(path);
        if (mine) {
            // Ours already: the program may have moved since; the key stays as the user left it. An entry
            // taken off the list since the survey (`--hot-key remove` empties it next) is left alone.
            const bool update = mine->command != one.command || mine->name != one.name;
            if (update && !readList().value_or(QStringList()).contains(path)) {
                outcome.kept = false;
                outcome.removed = addedBefore.contains(one.slug);
                outcomes.append(outcome);
                continue;
            }
            if ((mine->command != one.command &&
                 !setKey(at, QStringLiteral("command"), stringText(one.command))) ||
                (mine->name != one.name && !setKey(at, QStringLiteral("name"), stringText(one.name))))
                return QStringLiteral("cannot update ") + path;
        } else if (!outcome.removed && !outcome.unset && !outcome.heldBy) {
            // The entry is complete before the list names it, so the daemon never sees half of it.
            if (!setKey(at, QStringLiteral("name"), stringText(one.name)) ||
                !setKey(at, QStringLiteral("command"), stringText(one.command)) ||
                !setKey(at, QStringLiteral("binding"), stringText(one.binding)))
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
        if (!setKey(listSchema, listKey, stringsText(list)))
            return QStringLiteral("cannot write ") + listSchema + " " + listKey;
    }
    return outcomes;
}

std::optional<QString> remove(const QStringList& slugs) {
    const std::optional<QStringList> list = readList();
    if (!list)
        return QStringLiteral("cannot read ") + listSchema + " " + listKey;
    QStringList kept = *list;
    for (const QString& slug : slugs)
        kept.removeAll(entryFolder + slug + "/");
    if (kept != *list && !setKey(listSchema, listKey, stringsText(kept)))
        return QStringLiteral("cannot write ") + listSchema + " " + listKey;
    for (const QString& slug : slugs)
        gsettings({QStringLiteral("reset-recursively"), entryAt(entryFolder + slug + "/")});
    return std::nullopt;
}

namespace {

// The thread GIO reports settings changes on, one for the whole process: a settings store made there (the
// key-file store watches its file from the thread it was made on) keeps reporting there after the Monitor
// that made it is gone.
GMainContext* settingsThread() {
    static GMainContext* const context = [] {
        GMainContext* made = g_main_context_new();
        std::thread([made] {
            g_main_context_push_thread_default(made);
            g_main_loop_run(g_main_loop_new(made, FALSE));
        }).detach();
        return made;
    }();
    return context;
}

// Runs fn on that thread; true once it has run, false when it has not within the time given.
bool onSettingsThread(std::function<void()> fn, std::optional<std::chrono::seconds> limit = std::nullopt) {
    struct Job {
        std::function<void()> fn;
        std::promise<void> done;
    };
    auto* job = new Job{std::move(fn), {}};
    const std::future<void> done = job->done.get_future();
    g_main_context_invoke(
        settingsThread(),
        [](gpointer data) {
            auto* job = static_cast<Job*>(data);
            job->fn();
            job->done.set_value();
            delete job;
            return gboolean(G_SOURCE_REMOVE);
        },
        job);
    if (!limit) {
        done.wait();
        return true;
    }
    return done.wait_for(*limit) == std::future_status::ready;
}

} // namespace

// What a Monitor follows, used on the settings thread only.
struct Monitor::Watch {
    std::function<void()> poke; // tells the GUI thread
    QStringList ours;
    GSettings* list = nullptr;
    GSettingsSchema* entrySchema = nullptr;
    std::map<QString, GSettings*> entries; // by settings path

    // A path GSettings takes: it refuses any other one outright.
    static bool usable(const QString& path) {
        return path.startsWith(u'/') && path.endsWith(u'/') && !path.contains(QStringLiteral("//"));
    }

    // GSettings reports a key's changes only once the key has been read with a handler connected.
    static void readAll(GSettings* settings) {
        GSettingsSchema* schema = nullptr;
        g_object_get(settings, "settings-schema", &schema, nullptr);
        gchar** keys = g_settings_schema_list_keys(schema);
        for (gchar** key = keys; *key; ++key)
            g_variant_unref(g_settings_get_value(settings, *key));
        g_strfreev(keys);
        g_settings_schema_unref(schema);
    }

    static void entryChanged(GSettings*, gchar*, gpointer data) { static_cast<Watch*>(data)->poke(); }
    static void listChanged(GSettings*, gchar*, gpointer data) {
        auto* watch = static_cast<Watch*>(data);
        watch->followListed();
        watch->poke();
    }

    void drop(GSettings* settings) {
        g_signal_handlers_disconnect_by_data(settings, this);
        g_object_unref(settings);
    }

    // Ours and the entries on the list now: new ones are followed, those that went are let go.
    void followListed() {
        QStringList wanted = ours;
        gchar** listed = g_settings_get_strv(list, listKey.toUtf8().constData());
        for (gchar** each = listed; *each; ++each) {
            const QString path = QString::fromUtf8(*each);
            if (usable(path) && !wanted.contains(path))
                wanted.append(path);
        }
        g_strfreev(listed);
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
    : QObject(parent), watch_(std::make_unique<Watch>()), quiet_(new QTimer(this)) {
    // One change in the settings often comes as several (an entry reset key by key): answer once.
    quiet_->setSingleShot(true);
    quiet_->setInterval(200);
    connect(quiet_, &QTimer::timeout, this, [changed] { changed(); });
    for (const QString& slug : slugs)
        watch_->ours.append(entryFolder + slug + "/");
    QTimer* quiet = quiet_;
    watch_->poke = [this, quiet] { QMetaObject::invokeMethod(this, [quiet] { quiet->start(); }); };
    // The entries are followed before we go on, so a change made from now on is seen. Reading them takes
    // no time; a store that hangs is not waited for long.
    onSettingsThread([watch = watch_.get()] { watch->start(); }, std::chrono::seconds(5));
}

Monitor::~Monitor() {
    // Nothing reports to us once this has run.
    onSettingsThread([watch = watch_.get()] { watch->stop(); });
}

} // namespace GnomeShortcuts

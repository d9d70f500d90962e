#include "platform/GnomeShortcuts.h"

#include "platform/ChildProcess.h"

#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <algorithm>

#include <csignal>
#include <sys/prctl.h>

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
            // Ours already: the program may have moved since; the key stays as the user left it.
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

Monitor::Monitor(const QStringList& slugs, std::function<void()> changed, QObject* parent)
    : QObject(parent), quiet_(new QTimer(this)) {
    // One change in the settings often comes as several (an entry reset key by key): answer once.
    quiet_->setSingleShot(true);
    quiet_->setInterval(200);
    connect(quiet_, &QTimer::timeout, this, [changed] { changed(); });
    program_ = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
    if (program_.isEmpty())
        return;
    watch({listSchema, listKey}, true);
    for (const QString& slug : slugs) {
        watched_.append(entryFolder + slug + "/");
        watch({entryAt(watched_.last())});
    }
    watchListed();
}

void Monitor::watch(const QStringList& what, bool isList) {
    auto* child = new QProcess(this);
    child->setStandardErrorFile(QProcess::nullDevice());
    // A watcher must not outlive us when we are killed outright.
    child->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
    connect(child, &QProcess::readyReadStandardOutput, this, [this, child, isList] {
        child->readAllStandardOutput();
        if (isList)
            watchListed();
        quiet_->start();
    });
    child->start(program_, QStringList{QStringLiteral("monitor")} + what);
    children_.append(child);
}

void Monitor::watchListed() {
    auto* reader = new QProcess(this);
    reader->setStandardErrorFile(QProcess::nullDevice());
    connect(reader, &QProcess::finished, this, [this, reader] {
        reader->deleteLater();
        const auto listed = parseStrings(QString::fromUtf8(reader->readAllStandardOutput()).trimmed());
        for (const QString& path : listed.value_or(QStringList()))
            if (!watched_.contains(path) && path.startsWith(u'/') && path.endsWith(u'/')) {
                watched_.append(path);
                watch({entryAt(path)});
            }
    });
    reader->start(program_, {QStringLiteral("get"), listSchema, listKey});
}

Monitor::~Monitor() {
    for (QProcess* child : children_) {
        child->disconnect(this);
        // gsettings monitor holds nothing worth a polite end; reaping a killed child is immediate.
        child->kill();
        child->waitForFinished(1000);
    }
}

} // namespace GnomeShortcuts

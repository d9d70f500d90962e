#include "platform/MessageCatalog.h"

#include "platform/FileRead.h"
#include "platform/Paths.h"

#include <QDir>
#include <QHash>
#include <QSet>
#include <QStringTokenizer>
#include <QtEndian>

#include <mutex>

namespace MessageCatalog {

namespace {

constexpr quint32 magic = 0x950412de;

// The catalog's words in whichever byte order it was written in.
struct Reader {
    const QByteArray& bytes;
    bool swapped = false;

    std::optional<quint32> word(qsizetype at) const {
        if (at < 0 || at + 4 > bytes.size())
            return std::nullopt;
        const quint32 value = qFromLittleEndian<quint32>(bytes.constData() + at);
        return swapped ? qbswap(value) : value;
    }
    // The string described by the table entry at `at` (length, then offset), without its trailing NUL.
    std::optional<QByteArray> string(qsizetype at) const {
        const auto length = word(at);
        const auto offset = word(at + 4);
        if (!length || !offset || qsizetype(*offset) + qsizetype(*length) > bytes.size())
            return std::nullopt;
        return bytes.mid(qsizetype(*offset), qsizetype(*length));
    }
};

// "ko_KR.UTF-8@variant" → itself, "ko_KR", "ko".
QStringList withShorterForms(const QString& name) {
    QStringList forms{name};
    QString bare = name.section(u'@', 0, 0).section(u'.', 0, 0);
    if (!bare.isEmpty() && !forms.contains(bare))
        forms << bare;
    const QString language = bare.section(u'_', 0, 0);
    if (!language.isEmpty() && !forms.contains(language))
        forms << language;
    return forms;
}

} // namespace

QStringList localeDirs() {
    if (localeDirsOverride)
        return *localeDirsOverride;
    QStringList dirs;
    for (const QString& dir : Paths::dataDirs())
        dirs << dir + "/locale";
    if (!dirs.contains(QStringLiteral("/usr/share/locale")))
        dirs << QStringLiteral("/usr/share/locale");
    return dirs;
}

QStringList languages() {
    return languagesOf(QProcessEnvironment::systemEnvironment());
}

QStringList languagesOf(const QProcessEnvironment& environment) {
    QString locale;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        locale = environment.value(QString::fromLatin1(name));
        if (!locale.isEmpty())
            break;
    }
    const QString bare = locale.section(u'.', 0, 0).section(u'@', 0, 0);
    if (bare.isEmpty() || bare == u"C" || bare == u"POSIX")
        return {};
    QStringList result;
    QSet<QString> listed;
    const auto add = [&](QStringView entry) {
        for (const QString& form : withShorterForms(entry.trimmed().toString()))
            if (!form.isEmpty() && result.size() < maxLanguages && !listed.contains(form)) {
                listed.insert(form);
                result << form;
            }
    };
    const QString language = environment.value(QStringLiteral("LANGUAGE"));
    for (const QStringView entry : qTokenize(language, u':', Qt::SkipEmptyParts)) {
        if (result.size() >= maxLanguages)
            break;
        add(entry);
    }
    add(locale);
    return result;
}

std::optional<QString> lookup(const QByteArray& catalog, const QString& msgid) {
    Reader reader{catalog};
    const auto first = reader.word(0);
    if (!first)
        return std::nullopt;
    if (*first != magic) {
        reader.swapped = true;
        if (reader.word(0) != magic)
            return std::nullopt;
    }
    const auto count = reader.word(8);
    const auto originals = reader.word(12);
    const auto translations = reader.word(16);
    if (!count || !originals || !translations)
        return std::nullopt;
    const QByteArray key = msgid.toUtf8();
    for (quint32 i = 0; i < *count; ++i) {
        const auto original = reader.string(qsizetype(*originals) + 8 * qsizetype(i));
        if (!original)
            return std::nullopt;
        // A plural entry's original holds the singular, a NUL and the plural: it is found by its singular.
        if (original->left(original->indexOf('\0')) != key && *original != key)
            continue;
        const auto translation = reader.string(qsizetype(*translations) + 8 * qsizetype(i));
        if (!translation)
            return std::nullopt;
        const qsizetype end = translation->indexOf('\0');
        const QByteArray text = end < 0 ? *translation : translation->left(end);
        if (text.isEmpty())
            return std::nullopt;
        return QString::fromUtf8(text);
    }
    return std::nullopt;
}

std::optional<QString> translate(const QString& domain, const QString& msgid) {
    return translate(domain, msgid, languages());
}

std::optional<QString> translate(const QString& domain, const QString& msgid, const QStringList& wanted) {
    const QStringList dirs = localeDirs();
    // Installed catalogs do not change while we run: each answer is looked up once per language and folder.
    static std::mutex lock;
    static QHash<QString, std::optional<QString>> answers;
    const QString cacheKey = QStringList{domain, msgid, wanted.join(u':'), dirs.join(u':')}.join(u'\n');
    {
        std::lock_guard guard(lock);
        if (auto found = answers.constFind(cacheKey); found != answers.constEnd())
            return *found;
    }
    std::optional<QString> answer;
    for (const QString& language : wanted) {
        for (const QString& dir : dirs) {
            // A program's catalog is a few hundred kilobytes; a larger file is not one.
            const auto catalog = FileRead::whole(dir + "/" + language + "/LC_MESSAGES/" + domain + ".mo",
                                                 nullptr, 64LL * 1024 * 1024);
            if (!catalog)
                continue;
            // A catalog without the text hands over to the next language, as gettext does.
            answer = lookup(*catalog, msgid);
            if (answer)
                break;
        }
        if (answer)
            break;
    }
    std::lock_guard guard(lock);
    // A few texts of a few programs are asked for; a new list of languages starts the answers again.
    if (answers.size() >= 64)
        answers.clear();
    answers.insert(cacheKey, answer);
    return answer;
}

} // namespace MessageCatalog

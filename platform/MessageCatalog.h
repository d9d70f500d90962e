#pragma once
// Another program's translations, read from its installed gettext catalog (".mo" files), so that we name
// things the way that program names them for this user.

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

namespace MessageCatalog {

// Tests point the catalog folders elsewhere; empty in normal use.
inline std::optional<QStringList> localeDirsOverride;

// Folders holding <language>/LC_MESSAGES/<domain>.mo: the data folders' "locale" folders.
QStringList localeDirs();

// The languages a gettext program picks its catalogs from, best first: none under the C locale (programs
// then speak English), else $LANGUAGE's entries and then the locale of messages, each followed by its
// shorter forms ("ko_KR.UTF-8" also gives "ko_KR" and "ko"). Of this process's environment, or of another
// program's. At most maxLanguages: no desktop lists more.
inline constexpr int maxLanguages = 32;
QStringList languages();
QStringList languagesOf(const QProcessEnvironment& environment);

// The translation of msgid in one catalog's bytes; none when the catalog lacks it or is not one.
std::optional<QString> lookup(const QByteArray& catalog, const QString& msgid);

// The translation of msgid in the domain's installed catalog for the user's languages; none when no catalog
// translates it (the program then uses msgid itself). The languages are this process's unless given.
std::optional<QString> translate(const QString& domain, const QString& msgid);
std::optional<QString> translate(const QString& domain, const QString& msgid, const QStringList& languages);

} // namespace MessageCatalog

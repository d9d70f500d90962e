#pragma once
// Qt's own texts (the file dialog, the text fields' context menus, standard buttons) in the interface
// language, from the catalogs the desktop's Qt translations package installs.

class QLocale;

namespace QtCatalog {

// Puts Qt's catalog for the language in place of the one installed before; English needs none. Answers
// whether a catalog was loaded. Call with a running application.
bool install(const QLocale& language);

} // namespace QtCatalog

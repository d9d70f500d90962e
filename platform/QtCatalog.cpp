/*
 * Replaces Qt's own translation catalog with the one for the interface language. A function-local
 * static remembers the translator installed last, so each call removes and deletes that one before
 * loading the "qt" catalog from Qt's translations folder.
 */
#include "platform/QtCatalog.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace QtCatalog {

namespace {
QTranslator*& current() {
    static QTranslator* translator = nullptr;
    return translator;
}
} // namespace

bool install(const QLocale& language) {
    auto* app = QCoreApplication::instance();
    if (!app)
        return false;
    if (QTranslator*& old = current()) {
        QCoreApplication::removeTranslator(old);
        delete old;
        old = nullptr;
    }
    // The old catalog is already gone by now, so switching to English leaves Qt's built-in texts.
    if (language.language() == QLocale::English)
        return false;
    auto* translator = new QTranslator(app);
    // "qt" is the meta catalog that pulls in qtbase and the other modules' catalogs.
    if (!translator->load(language, QStringLiteral("qt"), QStringLiteral("_"),
                          QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        delete translator;
        return false;
    }
    QCoreApplication::installTranslator(translator);
    current() = translator;
    return true;
}

} // namespace QtCatalog

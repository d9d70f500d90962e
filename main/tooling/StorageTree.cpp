#include "tooling/StorageTree.h"

#include "foundation/Settings.h"
#include "foundation/StorageMigration.h"

#include <QCollator>
#include <QDir>
#include <QFileInfo>
#include <QLocale>

#include <algorithm>
#include <cstdio>

namespace StorageTree {

namespace {

// The order file browsers use: case-insensitive, digits by value, by the user's locale. The C locale
// compares plain code units in Qt's collator, so it stands in with English rules.
QCollator& browserOrder() {
    static QCollator collator = [] {
        QLocale locale;
        if (locale.language() == QLocale::C)
            locale = QLocale(QLocale::English, QLocale::UnitedStates);
        QCollator c(locale);
        c.setNumericMode(true);
        c.setCaseSensitivity(Qt::CaseInsensitive);
        return c;
    }();
    return collator;
}

} // namespace

void printToStdout(const QString& line) {
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void tree(const QString& folder, const QString& prefix, int depth, const Printer& print) {
    QStringList names =
        QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    names.erase(
        std::remove_if(names.begin(), names.end(), [](const QString& n) { return n.startsWith(u'.'); }),
        names.end());
    const QCollator& order = browserOrder();
    std::stable_sort(names.begin(), names.end(),
                     [&](const QString& a, const QString& b) { return order.compare(a, b) < 0; });
    for (qsizetype i = 0; i < names.size(); ++i) {
        const bool last = i == names.size() - 1;
        const QString path = folder + "/" + names[i];
        // Follows symbolic links; a dangling one counts as a file.
        const bool isFolder = QFileInfo(path).isDir();
        print(prefix + (last ? QStringLiteral("└─ ") : QStringLiteral("├─ ")) + names[i] +
              (isFolder ? QStringLiteral("/") : QString()));
        if (isFolder && depth >= 1)
            tree(path, prefix + (last ? QStringLiteral("   ") : QStringLiteral("│  ")), depth - 1, print);
    }
}

int printStorageTree(bool migrate, const Printer& print) {
    if (migrate)
        print(StorageMigration::runIfNeeded().description());
    const QString root = QDir::cleanPath(dataDir());
    print(QFileInfo(root).fileName() + "/");
    tree(root, QString(), 4, print);
    return 0;
}

} // namespace StorageTree

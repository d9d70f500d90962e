/*
 * Loads every item from the store and compares it with the windows built over it. First the memo
 * list's all-items rows and sidebar count, then a detail window per note, then a detail window per
 * non-external item, then whether each photo and voice file exists, and finally the number of
 * visible top-level windows. Each detail window is built, prepared with just its item, read, and
 * closed before the next one. Each check prints one line through `print`.
 */
#include "shell/VerifyUI.h"

#include "browser/ArchiveWindow.h"
#include "browser/DetailViews.h"
#include "browser/DetailWindow.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"

#include <QApplication>
#include <QFileInfo>
#include <QWidget>

namespace {

QString flag(bool value) {
    return value ? QStringLiteral("true") : QStringLiteral("false");
}

// False both when there is no path and when nothing exists at it.
bool fileAt(const std::optional<QString>& path) {
    return path && QFileInfo::exists(*path);
}

} // namespace

namespace VerifyUI {

int verifyUI(const std::function<void(const QString& line)>& print) {
    const QList<Item> items = Store::loadAll();
    const qsizetype total = items.size();

    ArchiveWindow archive;
    archive.build();
    archive.reload();
    archive.selectEntry(ArchiveWindow::allKey);
    // Stays -1 when the sidebar has no all-items entry, so the equal flag is then false.
    int sidebarCount = -1;
    for (const SidebarEntry& entry : archive.entries)
        if (entry.kind == SidebarEntry::Kind::all) {
            sidebarCount = entry.count;
            break;
        }
    const qsizetype rows = archive.currentItems.size();
    print(QStringLiteral("전체: rows=") + QString::number(rows) +
          " sidebarCount=" + QString::number(sidebarCount) + " total=" + QString::number(total) +
          " equal=" + flag(rows == total && sidebarCount == total));

    int opened = 0, bodyShown = 0, readOnly = 0, titled = 0;
    for (const Item& note : items) {
        if (!note.isNote())
            continue;
        ++opened;
        DetailWindow detail;
        detail.build();
        detail.prepare(note, {note});
        const bool hasBody = detail.memoView && !detail.memoView->toPlainText().isEmpty();
        // A note without text counts as shown even with an empty view. bodyShown therefore equals
        // opened when every note that has text shows some.
        if (hasBody || note.text.value_or(QString()).isEmpty())
            ++bodyShown;
        if (qobject_cast<ReadOnlyTextView*>(detail.memoView) && detail.editors.isEmpty())
            ++readOnly;
        // The expected window title is the note's folder, or the fallback name when it has none.
        const QString expected = note.folder ? *note.folder : T("애플 메모", "Apple Notes");
        if (detail.window && detail.window->windowTitle() == expected)
            ++titled;
        detail.performClose();
    }
    print(QStringLiteral("애플 메모 자세히: opened=") + QString::number(opened) +
          " bodyShown=" + QString::number(bodyShown) + " readOnly=" + QString::number(readOnly) +
          " windowTitle=folder " + QString::number(titled));

    int own = 0, withPhoto = 0, photoShown = 0, photoMissing = 0, editable = 0;
    for (const Item& memo : items) {
        if (memo.isExternal())
            continue;
        ++own;
        DetailWindow detail;
        detail.build();
        detail.prepare(memo, {memo});
        if (memo.hasPhoto()) {
            ++withPhoto;
            if (detail.hasPhotoLayout)
                ++photoShown;
            else
                ++photoMissing;
        }
        if (!detail.editors.isEmpty())
            ++editable;
        detail.performClose();
    }
    print(QStringLiteral("오발린 메모 자세히: opened=") + QString::number(own) +
          " withPhoto=" + QString::number(withPhoto) + " photoShown=" + QString::number(photoShown) +
          " photoMissing=" + QString::number(photoMissing) + " editableFields=" + QString::number(editable));

    bool photos = true;
    for (const Item& item : items)
        if (item.hasPhoto() && !fileAt(item.photoURL())) {
            photos = false;
            break;
        }
    bool voices = true;
    for (const Item& item : items)
        if (item.voiceFile && !fileAt(item.voiceURL())) {
            voices = false;
            break;
        }
    print(QStringLiteral("files: photos all present=") + flag(photos) +
          " voices all present=" + flag(voices));

    // Counted after every detail window has been closed, so it counts whatever top-level windows
    // are still visible.
    int visible = 0;
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible())
            ++visible;
    print(QStringLiteral("visible windows=") + QString::number(visible));
    // Always 0. The results exist only in the printed lines.
    return 0;
}

} // namespace VerifyUI

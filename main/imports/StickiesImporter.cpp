#include "imports/StickiesImporter.h"

#include "foundation/Dates.h"
#include "foundation/ItemNames.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "foundation/Text.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSet>

QString StickiesImportResult::description() const {
    return QStringLiteral("StickiesImportResult(new: %1, updated: %2, unchanged: %3, skippedRemoved: %4, "
                          "failed: %5, seen: %6)")
        .arg(new_)
        .arg(updated)
        .arg(unchanged)
        .arg(skippedRemoved)
        .arg(failed)
        .arg(seen);
}

namespace StickiesImporter {

namespace {

std::mutex& runLock() {
    static std::mutex lock;
    return lock;
}

std::optional<QString> titleOf(const QString& text) {
    for (const QString& piece : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        return prefixChars(piece, 80);
    return std::nullopt;
}

} // namespace

QString root() {
    return Store::stickiesRoot();
}

QString legacyRoot() {
    return Store::itemsRoot() + QStringLiteral("/stickies");
}

const QString& deniedText() {
    static const QString text = T(
        TODO_COPY(QStringLiteral("스티커 메모 폴더를 읽지 못했어요. 시스템 설정 › 개인정보 보호 및 보안에서 "
                                 "Orvalin이 다른 앱의 데이터에 접근하도록 허용해 주세요.")),
        TODO_COPY(
            QStringLiteral("Couldn’t read the Stickies folder. Allow Orvalin to access other apps’ data "
                           "in System Settings › Privacy & Security.")));
    return text;
}

QString dirName(const QString& name) {
    const QByteArray digest = QCryptographicHash::hash(name.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("s-") + QString::fromLatin1(digest.left(20));
}

QMap<QString, Item> index() {
    QMap<QString, Item> known;
    for (const QString& folder : {legacyRoot(), root()}) {
        const QStringList names =
            QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QString& name : names) {
            if (name.startsWith(QLatin1Char('.')))
                continue;
            const std::optional<Item> item = Store::readMetaRaw(folder + "/" + name);
            if (!item || !item->stickyFile || item->removedAt)
                continue;
            known.insert(*item->stickyFile, *item);
        }
    }
    return known;
}

StickiesOutcome<StickiesImportResult> run(const QString& folder, bool initial, const QDateTime& now) {
    const std::lock_guard<std::mutex> guard(runLock());
    const StickiesOutcome<QList<StickyFile>> listing = StickiesParse::list(folder);
    if (!listing.ok())
        return listing.error;
    const QList<StickyFile>& files = *listing.value;

    QMap<QString, Item> known = index();
    const QStringList tombstones = Store::loadState().stickiesRemoved.value_or(QStringList());
    const QSet<QString> removed(tombstones.begin(), tombstones.end());
    QDir().mkpath(root());

    StickiesImportResult result;
    result.seen = int(files.size());
    for (const StickyFile& f : files) {
        if (removed.contains(f.name)) {
            ++result.skippedRemoved;
            continue;
        }
        const auto existing = known.constFind(f.name);
        const bool isKnown = existing != known.constEnd();
        if (isKnown && existing->modifiedAt) {
            const std::optional<QDateTime> stored = parseISO(*existing->modifiedAt);
            if (stored && *stored >= f.modified) {
                ++result.unchanged;
                continue;
            }
        }
        const StickiesOutcome<StickyContent> read = StickiesParse::read(f.url);
        if (!read.ok()) {
            if (read.error.kind == StickiesError::Kind::denied)
                return read.error;
            ++result.failed;
            continue;
        }
        const StickyContent& content = *read.value;
        const QString modifiedText = isoString(f.modified);

        Item item;
        if (isKnown) {
            if (existing->text && *existing->text == content.text && existing->modifiedAt &&
                *existing->modifiedAt == modifiedText) {
                ++result.unchanged;
                continue;
            }
            ++result.updated;
            item = *existing;
            item.digestedAt.reset();
            item.importedInitial = false;
        } else {
            ++result.new_;
            item.id = dirName(f.name);
            item.createdAt = isoString(f.created);
            item.kind = ItemKind::sticky;
            item.source = SourceContext::empty();
            item.linkStrength = LinkStrength::none;
            item.stickyFile = f.name;
            item.importedAt = isoString(now);
            item.importedInitial = initial;
        }
        item.text = content.text;
        item.noteTitle = titleOf(content.text);
        item.modifiedAt = modifiedText;
        if (item.dir.isEmpty()) {
            QString dir = ItemNames::folder(item, false);
            if (Store::exists(dir))
                dir = ItemNames::folder(item, true);
            item.dir = dir;
        }

        const QString itemDir = item.dirURL();
        QDir().mkpath(itemDir);
        QDir pictures(itemDir);
        for (const QString& old : pictures.entryList(QDir::Files | QDir::Hidden | QDir::System))
            if (old.startsWith(QLatin1String("image-")) || old.startsWith(QStringLiteral("그림 ")))
                pictures.remove(old);
        item.photoFile.reset();
        int n = 0;
        for (const StickyContent::Image& image : content.images) {
            ++n;
            const QString name = ItemFile::image(n, StickiesParse::pictureExtension(image.name));
            QFile file(itemDir + "/" + name);
            if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
                file.write(image.data);
            if (n == 1)
                item.photoFile = name;
        }

        const Item saved = Store::writeMeta(item);
        Store::appendLine(saved);
        known.insert(f.name, saved);
    }
    return result;
}

} // namespace StickiesImporter

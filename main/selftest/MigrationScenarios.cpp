// The storage-migration scenarios of the self-test: a data folder in the earlier layout written by hand,
// migrated from the start once, and migrated in two runs with a folder moved behind the journal's back in
// between. Each runs in its own scratch data folder.

#include "selftest/MigrationScenarios.h"

#include "ask/AskHistory.h"
#include "browser/Archive.h"
#include "foundation/Dates.h"
#include "foundation/ItemIndex.h"
#include "foundation/ItemNames.h"
#include "foundation/Json.h"
#include "foundation/Settings.h"
#include "foundation/StorageMigration.h"
#include "foundation/StorageMoves.h"
#include "foundation/Store.h"
#include "imports/NotesImporter.h"
#include "imports/StickiesImporter.h"
#include "platform/FileTree.h"
#include "selftest/Builders.h"
#include "tooling/Fixtures.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace SelfTest {

namespace {

using Files = QList<std::pair<QString, QString>>;

void writeFile(const QString& path, const QByteArray& bytes) {
    // If the file can't be opened the write is skipped silently; the later file and name checks
    // are what catch it.
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(bytes);
}

// Writes the earlier layout into the current data folder: three own memos, an Apple note, a sticky and the
// journal. Answers each memo's folder by id.
QHash<QString, QString> makeLegacy() {
    QHash<QString, QString> folders;
    // Creates the folder under itemsRoot, writes the item's meta with its dir set to that folder,
    // then writes each extra file. The folder is recorded under the item's id.
    const auto put = [&folders](const QString& dir, const Item& item, const Files& files) {
        const QString folder = Store::itemsRoot() + "/" + dir;
        QDir().mkpath(folder);
        const Item copy = item.with(folder);
        writeFile(folder + "/" + ItemFile::meta, Store::encoder.encode(copy.toJson()));
        for (const auto& [name, text] : files)
            writeFile(folder + "/" + name, text.toUtf8());
        folders.insert(copy.id, folder);
    };
    // The later name check expects this memo's folder to start with "13.16", so the scenario
    // recomputes this same base time to build the expected day key.
    const QDateTime base = Fixtures::kstTime(QDateTime::currentDateTimeUtc(), -3, 13, 16);
    const QString noteText = QStringLiteral("장보기: 우유/달걀\n본문");
    const QString stickyText = QStringLiteral("전화할 곳\n인쇄소");

    // A pinned text memo with photo.png and note.txt. The checks expect them to become 사진.png and
    // the memo file with the same text.
    Item text = blank(QStringLiteral("131637-np7nc8"), ItemKind::text, base);
    text.text = QStringLiteral("카페 메뉴판 글씨");
    text.photoFile = QStringLiteral("photo.png");
    text.pinned = true;
    put(localDayKey(base) + QStringLiteral("/131637-np7nc8"), text,
        {{QStringLiteral("note.txt"), QStringLiteral("카페 메뉴판 글씨")},
         {QStringLiteral("photo.png"), QStringLiteral("PNG-A")}});

    Item voice = blank(QStringLiteral("140501-vvvvvv"), ItemKind::voice, base.addSecs(3000));
    voice.transcript = QStringLiteral("다음 주 회의");
    voice.transcriptStatus = QStringLiteral("done");
    voice.voiceFile = QStringLiteral("voice.m4a");
    put(localDayKey(base) + QStringLiteral("/140501-vvvvvv"), voice,
        {{QStringLiteral("voice.m4a"), QStringLiteral("M4A")},
         {QStringLiteral("transcript.txt"), QStringLiteral("다음 주 회의")}});

    // Created a day later, so it sits in a different day folder from the first two.
    Item photo = blank(QStringLiteral("090000-pppppp"), ItemKind::photoOnly, base.addSecs(86400));
    photo.photoFile = QStringLiteral("photo.jpg");
    put(localDayKey(base.addSecs(86400)) + QStringLiteral("/090000-pppppp"), photo,
        {{QStringLiteral("photo.jpg"), QStringLiteral("JPG")}});

    // 25920000 s is 300 days before base. The memo carries a Notes id and a folder name that the
    // move must keep as a parent folder.
    Item note = blank(QStringLiteral("n-abcdef0123456789abcd"), ItemKind::note, base.addSecs(-25920000));
    note.text = noteText;
    note.notesId = QStringLiteral("N-legacy");
    note.noteTitle = QStringLiteral("장보기: 우유/달걀");
    note.folder = QStringLiteral("가게 메모");
    note.modifiedAt = isoString(base);
    put(QStringLiteral("notes/n-abcdef0123456789abcd"), note, {{QStringLiteral("note.txt"), noteText}});

    // Two image files but only image-1.png named in the meta. Both are expected to come out as 그림
    // 1 and 그림 2. stickyFile is the key the stickies index is checked by.
    Item sticky = blank(QStringLiteral("s-4f1a2b0000000000000000"), ItemKind::sticky, base);
    sticky.text = stickyText;
    sticky.photoFile = QStringLiteral("image-1.png");
    sticky.stickyFile = QStringLiteral("4F1A-전화.rtfd");
    put(QStringLiteral("stickies/s-4f1a2b0000000000000000"), sticky,
        {{QStringLiteral("note.txt"), stickyText},
         {QStringLiteral("image-1.png"), QStringLiteral("IMG1")},
         {QStringLiteral("image-2.png"), QStringLiteral("IMG2")}});

    // One line of the old list file. It must survive the move as the only entry left in itemsRoot.
    writeFile(Store::jsonlURL(), QByteArrayLiteral("{\"id\":\"131637-np7nc8\"}\n"));
    return folders;
}

// Files (not folders) anywhere below the folder, hidden ones included.
int fileCount(const QString& folder) {
    int count = 0;
    // Counts files only, hidden ones included, so a journal or record file adds to the total and a
    // removed empty folder does not.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        if (info.exists() && !info.isDir())
            ++count;
    }
    return count;
}

QStringList listNames(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                  QDir::Unsorted);
}

// The folder a memo's "meta.json" names, read from disk; "-" when there is none.
QString storedDir(const QString& folder) {
    // Reads the raw "dir" field instead of going through Store, to see exactly what was written. A
    // missing file, unparseable JSON or non-string dir all give "-".
    QFile file(folder + "/" + ItemFile::meta);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("-");
    const std::optional<QJsonObject> object = Json::parseObject(file.readAll());
    if (!object || !object->value(QStringLiteral("dir")).isString())
        return QStringLiteral("-");
    return object->value(QStringLiteral("dir")).toString();
}

std::optional<Item> byID(const QList<Item>& items, const QString& id) {
    for (const Item& item : items)
        if (item.id == id)
            return item;
    return std::nullopt;
}

QString dirOr(const std::optional<Item>& memo) {
    return memo ? memo->dir : QStringLiteral("-");
}

QString lastComponent(const QString& path) {
    return QFileInfo(path).fileName();
}

} // namespace

void withStore(Run& run, const QString& name, const std::function<void()>& body) {
    // Each scenario gets its own scratch folder, wiped and recreated. The index is invalidated and
    // StorageMoves reset both before and after body, so no cached paths cross between the scratch
    // store and the real one.
    const QString scratch = run.file(QStringLiteral("migrate-") + name);
    removeTree(scratch);
    QDir().mkpath(scratch);
    const QString saved = dataDir();
    setDataDir(scratch);
    Store::index().invalidate();
    StorageMoves::shared().reset();
    body();
    setDataDir(saved);
    Store::index().invalidate();
    StorageMoves::shared().reset();
}

void freshMigrationScenario(Run& run) {
    const QString textID = QStringLiteral("131637-np7nc8");
    const QHash<QString, QString> legacy = makeLegacy();
    const QDateTime base = Fixtures::kstTime(QDateTime::currentDateTimeUtc(), -3, 13, 16);
    // Taken before the ask history entry is added, which is why the later count expects three more
    // files.
    const int startCount = fileCount(dataDir());
    // An answer that cites the text memo by id. It is used later to show that ids still resolve
    // after the move.
    AskHistory::add(AskEntry{QStringLiteral("카페 이름?"),
                             QStringLiteral("메뉴판 [131637-np7nc8]"),
                             {textID},
                             QStringLiteral("ok"),
                             1,
                             isoString(QDateTime::currentDateTimeUtc())});
    const StorageMigration::Report first = StorageMigration::runIfNeeded();
    const QList<Item> loaded = Store::loadAll();
    const std::optional<Item> text = byID(loaded, textID);
    const std::optional<Item> voice = byID(loaded, QStringLiteral("140501-vvvvvv"));
    const std::optional<Item> photo = byID(loaded, QStringLiteral("090000-pppppp"));
    const std::optional<Item> note = byID(loaded, QStringLiteral("n-abcdef0123456789abcd"));
    const std::optional<Item> sticky = byID(loaded, QStringLiteral("s-4f1a2b0000000000000000"));

    bool finished = false;
    // All five folders must be planned and moved with none failed, and the journal must be marked
    // finished. Otherwise finished stays false.
    if (first.planned == 5 && first.moved == 5 && first.failed == 0) {
        const std::optional<StorageMigration::Journal> journal = StorageMigration::loadJournal();
        finished = journal && journal->finished;
    }
    run.check(QStringLiteral("옮기기(처음): 다섯 폴더를 옮기고 일지에 끝 표시"), finished,
              [&] { return first.description(); });

    const auto readText = [](const QString& path) -> std::optional<QString> {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return std::nullopt;
        return QString::fromUtf8(file.readAll());
    };
    // The parenthesised tag is the part of the id after the dash: "131637-np7nc8" gives np7nc8.
    // The memo file must still hold the original text.
    run.check(QStringLiteral("옮기기: 오발린 메모/날짜/「13.16 텍스트 메모 (np7nc8)」 · 사진.png · 메모.txt"),
              text &&
                  text->dir.endsWith(QStringLiteral("/오발린 메모/") + localDayKey(base) +
                                     QStringLiteral("/13.16 텍스트 메모 (np7nc8)")) &&
                  text->photoFile == QStringLiteral("사진.png") &&
                  QFileInfo::exists(text->dirURL() + QStringLiteral("/사진.png")) &&
                  readText(text->dirURL() + "/" + ItemFile::memo) == QStringLiteral("카페 메뉴판 글씨"),
              [&] { return dirOr(text); });

    // A folder name is the hh.mm of creation, the kind in words, and the six-character tag;
    // "140501-vvvvvv" gives "(vvvvvv)". The photo keeps its .jpg extension under the new name.
    run.check(
        QStringLiteral("옮기기: 음성 메모 → 음성.m4a · 받아쓴 글.txt / 사진만 → 사진.jpg(확장자 그대로)"),
        voice &&
            lastComponent(voice->dir) ==
                ItemNames::hhmm(voice->created()) + QStringLiteral(" 음성 메모 (vvvvvv)") &&
            voice->voiceFile == QStringLiteral("음성.m4a") &&
            QFileInfo::exists(voice->dirURL() + "/" + ItemFile::transcript) && photo &&
            photo->photoFile == QStringLiteral("사진.jpg") &&
            lastComponent(photo->dir) ==
                ItemNames::hhmm(photo->created()) + QStringLiteral(" 사진만 (pppppp)"),
        [&] {
            return QStringList{
                dirOr(voice), voice && voice->voiceFile ? *voice->voiceFile : QStringLiteral("-"),
                dirOr(photo), photo && photo->photoFile ? *photo->photoFile : QStringLiteral("-"),
                voice ? quotedList(listNames(voice->dir)) : QStringLiteral("/")}
                .join(' ');
        });

    // The note's title has ":" and "/" replaced with "-" ("장보기: 우유/달걀" → "장보기- 우유-달걀"). Its tag is
    // the first six characters after "n-", and the sticky's the first six after "s-".
    run.check(
        QStringLiteral("옮기기: 애플 메모/가게 메모/「날짜 장보기- 우유-달걀 (abcdef)」 · 스티커 메모/「날짜 "
                       "전화할 곳 (4f1a2b)」 · 그림 1·2"),
        note && lastComponent(QFileInfo(note->dir).path()) == QStringLiteral("가게 메모") &&
            lastComponent(note->dir).endsWith(QStringLiteral(" 장보기- 우유-달걀 (abcdef)")) && sticky &&
            lastComponent(sticky->dir).endsWith(QStringLiteral(" 전화할 곳 (4f1a2b)")) &&
            sticky->photoFile == QStringLiteral("그림 1.png") &&
            QFileInfo::exists(sticky->dirURL() + QStringLiteral("/그림 2.png")),
        [&] { return dirOr(note) + QStringLiteral(" | ") + dirOr(sticky); });

    const QStringList itemsNames = listNames(Store::itemsRoot());
    // Three new files, and nothing lost: itemsRoot must hold only items.jsonl, so each old folder
    // was emptied and removed.
    run.check(QStringLiteral("옮기기: 지운 파일 없음(파일 수 그대로 + 일지·옮긴 자리 기록·물어보기 기록) · "
                             "items.jsonl 그대로 · 빈 옛 폴더만 치움"),
              fileCount(dataDir()) == startCount + 3 && QFileInfo::exists(Store::jsonlURL()) &&
                  itemsNames == QStringList{QStringLiteral("items.jsonl")},
              [&] {
                  return QString::number(fileCount(dataDir())) + QStringLiteral(" vs ") +
                         QString::number(startCount) + " " + quotedList(listNames(Store::itemsRoot()));
              });

    // Lookups that must keep working after the move. readMeta on the old folder, and dirURL of an
    // item still naming the old folder, must both reach the new place. Ask citations, the pinned
    // list, search, and the Notes and Stickies indexes must all point at the moved items.
    const auto findsByOldPaths = [&] {
        const std::optional<Item> byOld = Store::readMeta(legacy.value(textID));
        if (!byOld || byOld->id != textID)
            return false;
        if (!text || blank(textID, ItemKind::text, QDateTime::currentDateTimeUtc())
                             .with(legacy.value(textID))
                             .dirURL() != text->dir)
            return false;
        const QList<AskEntry> history = AskHistory::load();
        if (history.isEmpty() ||
            !std::all_of(history.first().cited.begin(), history.first().cited.end(),
                         [&](const QString& id) { return byID(loaded, id).has_value(); }))
            return false;
        QStringList pinnedIDs;
        for (const Item& item : Archive::pinned(loaded))
            pinnedIDs << item.id;
        if (pinnedIDs != QStringList{textID})
            return false;
        const std::optional<QList<Item>> found = Archive::search(loaded, QStringLiteral("메뉴판"));
        if (!found || found->isEmpty() || found->first().id != textID)
            return false;
        const std::optional<Item> notesEntry = [&]() -> std::optional<Item> {
            const QHash<QString, Item> index = NotesImporter::index();
            return index.contains(QStringLiteral("N-legacy"))
                       ? std::optional<Item>(index.value(QStringLiteral("N-legacy")))
                       : std::nullopt;
        }();
        if ((notesEntry ? std::optional<QString>(notesEntry->id) : std::nullopt) !=
            (note ? std::optional<QString>(note->id) : std::nullopt))
            return false;
        const QMap<QString, Item> stickies = StickiesImporter::index();
        const std::optional<QString> stickyEntry =
            stickies.contains(QStringLiteral("4F1A-전화.rtfd"))
                ? std::optional<QString>(stickies.value(QStringLiteral("4F1A-전화.rtfd")).id)
                : std::nullopt;
        return stickyEntry == (sticky ? std::optional<QString>(sticky->id) : std::nullopt);
    };
    run.check(QStringLiteral(
                  "옮긴 뒤 찾기: 옛 경로로도(readMeta · dirURL) · id로(물어보기 근거 · 고정 · 정리본 후보)"),
              findsByOldPaths());

    QStringList stored;
    for (const Item& item : Store::loadAll())
        stored << storedDir(item.dir);
    // Compares pairwise by index, which holds only while loadAll returns items in the same order
    // on both calls. The failure detail counts stored dirs still under "/items/".
    const QList<Item> again = Store::loadAll();
    bool allNew = true;
    for (int i = 0; i < std::min(int(again.size()), int(stored.size())); ++i)
        allNew = allNew && again[i].dir == stored[i];
    run.check(QStringLiteral("옮기기: meta.json에 적힌 dir도 새 자리(사진 없는 메모·애플 메모까지)"), allNew,
              [&] {
                  return QString::number(std::count_if(
                             stored.begin(), stored.end(),
                             [](const QString& dir) { return dir.contains(QStringLiteral("/items/")); })) +
                         QStringLiteral(" still old");
              });

    // Simulates data left by journal version 2: the journal is saved back at version 2 and the
    // note's meta is rewritten to name its old folder. The next run must report alreadyDone, write
    // the new dir back and raise the journal to version 3.
    if (const std::optional<StorageMigration::Journal> journal = StorageMigration::loadJournal();
        journal && note) {
        StorageMigration::Journal older = *journal;
        older.version = 2;
        StorageMigration::save(older);
        QFile metaFile(note->dir + "/" + ItemFile::meta);
        if (metaFile.open(QIODevice::ReadOnly)) {
            const std::optional<QJsonObject> object = Json::parseObject(metaFile.readAll());
            metaFile.close();
            if (const std::optional<Item> decoded = object ? Item::fromJson(*object) : std::nullopt)
                writeFile(note->dir + "/" + ItemFile::meta,
                          Store::encoder.encode(decoded->with(legacy.value(note->id)).toJson()));
        }
        const StorageMigration::Report second = StorageMigration::runIfNeeded();
        const std::optional<StorageMigration::Journal> after = StorageMigration::loadJournal();
        run.check(QStringLiteral("옮기기(v2 데이터): 남은 옛 dir 칸만 한 번 고친다 · 일지 v3"),
                  second.alreadyDone && storedDir(note->dir) == note->dir && after && after->version == 3);
    }

    // A further run must do nothing and still load exactly five items.
    const StorageMigration::Report third = StorageMigration::runIfNeeded();
    run.check(QStringLiteral("옮기기: 다시 켜도 아무것도 안 한다"),
              third.alreadyDone && third.moved == 0 && Store::loadAll().size() == 5);
}

void resumeMigrationScenario(Run& run) {
    makeLegacy();
    const int startCount = fileCount(dataDir());
    // The argument 2 stops the run after two moves. The report must say interrupted, and the
    // journal must have exactly two moved entries and no finish mark.
    const StorageMigration::Report stopped = StorageMigration::runIfNeeded(2);
    const std::optional<StorageMigration::Journal> journal = StorageMigration::loadJournal();
    run.check(QStringLiteral("옮기기(중간에 꺼짐): 둘만 옮기고 일지에 끝 표시 없음"),
              stopped.interrupted && stopped.moved == 2 && journal && !journal->finished &&
                  std::count_if(journal->entries.begin(), journal->entries.end(),
                                [](const StorageMigration::Entry& entry) { return entry.moved; }) == 2,
              [&] { return stopped.description(); });

    // Moves the first unmoved folder to its planned target by hand without touching the journal.
    // The resumed run must then cope with a folder already at its destination.
    if (journal) {
        const auto pending = std::find_if(journal->entries.begin(), journal->entries.end(),
                                          [](const StorageMigration::Entry& entry) { return !entry.moved; });
        if (pending != journal->entries.end()) {
            QDir().mkpath(QFileInfo(pending->to).path());
            QDir().rename(pending->from, pending->to);
        }
    }

    // Five distinct ids and five loaded items mean nothing was lost or duplicated. Two extra files
    // are expected here, one fewer than the fresh run, which also added ask history.
    const StorageMigration::Report resumed = StorageMigration::runIfNeeded();
    QSet<QString> ids;
    for (const Item& item : Store::loadAll())
        ids.insert(item.id);
    const auto allInNewLayout = [] {
        const QList<Item> all = Store::loadAll();
        return std::all_of(all.begin(), all.end(),
                           [](const Item& item) { return Store::isInNewLayout(item.dir); });
    };
    const std::optional<StorageMigration::Journal> finishedJournal = StorageMigration::loadJournal();
    run.check(
        QStringLiteral("옮기기(이어서): 남은 것을 마저 · 일지 끝 · 다섯 다 새 자리 · 빠지거나 겹친 것 없음"),
        !resumed.interrupted && resumed.resumed >= 2 && finishedJournal && finishedJournal->finished &&
            ids.size() == 5 && Store::loadAll().size() == 5 && allInNewLayout() &&
            fileCount(dataDir()) == startCount + 2,
        [&] {
            return resumed.description() + " " + QString::number(ids.size()) + QStringLiteral(" files ") +
                   QString::number(fileCount(dataDir())) + QStringLiteral(" vs ") +
                   QString::number(startCount);
        });

    // Any old file name left in any memo folder fails the check; the loops stop at the first one
    // found.
    bool renamed = true;
    for (const Item& item : Store::loadAll()) {
        for (const QString& name : listNames(item.dir)) {
            if (name == QStringLiteral("note.txt") || name == QStringLiteral("transcript.txt") ||
                name == QStringLiteral("voice.m4a") || name.startsWith(QStringLiteral("photo.")) ||
                name.startsWith(QStringLiteral("image-"))) {
                renamed = false;
                break;
            }
        }
        if (!renamed)
            break;
    }
    run.check(QStringLiteral("옮기기(이어서): 파일 이름도 다 새 이름(메모.txt · 사진 · 음성 · 그림)"),
              renamed);

    // Running again after the resumed finish must report alreadyDone and move nothing.
    const StorageMigration::Report third = StorageMigration::runIfNeeded();
    run.check(QStringLiteral("옮기기(이어서): 다시 해도 그대로"), third.alreadyDone && third.moved == 0);
}

} // namespace SelfTest

/*
 * Builds and rebuilds the demo edition's sample world inside the data folder. seed marks the
 * folder as the demo's, writes fixture memos and notes, puts bundled voice clips on the
 * transcribed voice memos, seeds the Ask history and sets a first digest stamp. seedIfEmpty seeds
 * only an empty store. reset deletes the resetList entries, but only from a marked folder, and
 * then seeds again and recreates the demo-stickies folder and the fake home, each of which is
 * written only when absent. scriptedAnswer produces the JSON reply used in place of a language
 * model, and responder delivers it after a delay.
 */
#include "tooling/DemoData.h"

#include "foundation/Dates.h"
#include "foundation/Json.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/StorageMoves.h"
#include "foundation/Store.h"
#include "platform/AudioFile.h"
#include "platform/BundleInfo.h"
#include "platform/Dispatch.h"
#include "platform/FileTree.h"
#include "platform/Paths.h"
#include "tooling/Fixtures.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace DemoData {

namespace {

// Opens the file read-write, which the time setters need; if the open fails the dates stay as they
// were, and the setters' results are not checked.
void setFileDate(const QString& path, const QDateTime& date) {
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return;
    file.setFileTime(date, QFileDevice::FileModificationTime);
    file.setFileTime(date, QFileDevice::FileBirthTime);
}

std::optional<QString> resource(const QString& name) {
    const BundleInfo& bundle = BundleInfo::main();
    // Inside an app folder, resources sit under Contents/Resources; otherwise they sit next to the
    // bundle path. Only a regular file counts.
    const QString path = bundle.bundlePath + (bundle.inAppFolder ? "/Contents/Resources/" : "/") + name;
    if (QFileInfo(path).isFile())
        return path;
    return std::nullopt;
}

} // namespace

// The seeded Ask history (DemoAsk.cpp).
void seedAskHistory(const QDateTime& now);

// The order matters: the seeded history is walked from the last question backwards.
const QStringList& sampleQuestions() {
    static const QStringList value{QStringLiteral("지난달에 적은 카페 이름 찾아줘"),
                                   QStringLiteral("봄 행사 준비물이 뭐였지?")};
    return value;
}

// Paths are relative to the data folder, and reset removes each one as a whole tree.
const QStringList& resetList() {
    static const QStringList value{
        QStringLiteral("items"),
        QStringLiteral("오발린 메모"),
        QStringLiteral("애플 메모"),
        QStringLiteral("스티커 메모"),
        QStringLiteral("storage-moves.json"),
        QStringLiteral("storage-migration.json"),
        QStringLiteral("outbox"),
        QStringLiteral("state.json"),
        QStringLiteral("ask-history.json"),
        QStringLiteral("demo-stickies"),
        QStringLiteral("demo-home"),
        QStringLiteral("demo-screencapture.json"),
    };
    return value;
}

void seedIfEmpty(const QDateTime& now) {
    // The demo edition's own folder is the demo's from the start, even when an older version seeded it.
    if (isDemo() && dataDir() == Paths::dataHome() + "/" + appFolderName())
        Fixtures::markDemoFolder(dataDir());
    // The demo-stickies folder is ensured whether or not seeding happened.
    if (Store::loadAll(true, true).isEmpty())
        seed(now);
    ensureStickiesFolder(now);
}

void seed(const QDateTime& now, const Clips& clips) {
    // Only the demo edition and throw-away folders are ever seeded; the marker lets a later reset empty it.
    Fixtures::markDemoFolder(dataDir());
    QDir().mkpath(Store::itemsRoot());
    const QList<Item> memos = Fixtures::populate(now);
    Fixtures::populateNotes(now);

    // Voiced memos keep populate's order and pair with the clips by index; extras on either side
    // are ignored. With three voiced memos and two clips, the third keeps its fixture audio.
    QList<Item> voiced;
    for (const Item& memo : memos)
        if (memo.kind == ItemKind::voice && memo.transcript)
            voiced << memo;
    const QList<std::optional<QString>> clipList =
        clips ? *clips : QList<std::optional<QString>>{voiceClip(1), voiceClip(2)};
    for (qsizetype i = 0; i < voiced.size() && i < clipList.size(); ++i) {
        const std::optional<QString>& clip = clipList[i];
        if (!clip || !QFileInfo::exists(*clip))
            continue;
        // Reads the stored metadata again, so the rewrite starts from what is on disk.
        std::optional<Item> memo = Store::readMeta(voiced[i].dirURL());
        if (!memo || !memo->voiceURL())
            continue;
        const QString target = *memo->voiceURL();
        // QFile::copy does not overwrite an existing file, so the old audio is removed first.
        QFile::remove(target);
        QFile::copy(*clip, target);
        // The duration comes from the audio that was actually copied.
        memo->voiceSeconds = AudioFile::duration(target);
        Store::writeMeta(*memo);
    }

    seedAskHistory(now);

    const QString stamp = isoString(now);
    // Only an unset stamp is filled; an existing lastDigestAt is kept.
    Store::updateState([&](Store::State& state) {
        if (!state.lastDigestAt)
            state.lastDigestAt = stamp;
    });
    log(QStringLiteral("demo: seeded ") + QString::number(Store::loadAll(false, true).size()) + " items");
}

void reset(const QDateTime& now, const Clips& clips) {
    // Only a folder the demo itself marked is emptied: never one chosen by its name or the environment.
    const QString folder = dataDir();
    // Empty folders and unmarked folders are refused before anything is deleted.
    if (folder.isEmpty() || !Fixtures::isDemoFolder(folder)) {
        log(QStringLiteral("demo: reset refused outside demo"));
        return;
    }
    for (const QString& entry : resetList())
        removeTree(folder + "/" + entry);
    // Once the files are gone, the cached index and storage-move state are cleared, so reseeding
    // does not see the deleted items.
    Store::index().invalidate();
    StorageMoves::shared().reset();
    seed(now, clips);
    ensureStickiesFolder(now);
    ensureFakeHome(now);
    log(QStringLiteral("demo: reset"));
}

void ensureStickiesFolder(const QDateTime& now) {
    const QString folder = dataDir() + "/demo-stickies";
    // The existence check makes this idempotent; deleting the folder lets the next call write it
    // again.
    if (QFileInfo::exists(folder))
        return;
    Fixtures::populateStickies(now, folder, false);
    log(QStringLiteral("demo: wrote fake Stickies folder (not imported yet)"));
}

void ensureFakeHome(const QDateTime& now) {
    const QString desktop = dataDir() + "/demo-home/Desktop";
    if (QFileInfo::exists(desktop))
        return;
    QDir().mkpath(desktop);
    // Each name is paired with an age in days; age 4 sets the file dates 345600 seconds before
    // now.
    const QList<std::pair<QString, int>> shots{
        {QStringLiteral("스크린샷 2026-10-12 오후 3.12.05.png"), 4},
        {QStringLiteral("스크린샷 2026-10-14 오전 9.40.22.png"), 2},
        {QStringLiteral("스크린샷 2026-10-15 오후 6.03.51.png"), 1},
        {QStringLiteral("Screenshot 2026-10-11 at 11.02.13.png"), 5},
    };
    int i = 0;
    for (const auto& [name, age] : shots) {
        ++i;
        const QString path = desktop + "/" + name;
        Fixtures::writePNG(Fixtures::picture(QStringLiteral("가짜 스크린샷 ") + QString::number(i),
                                             QColor::fromRgbF(0.86f, 0.90f, 0.97f),
                                             QColor::fromRgbF(0.55f, 0.65f, 0.85f), QSize(480, 300)),
                           path);
        setFileDate(path, now.addSecs(-qint64(age) * 86400));
    }
    Store::writeAtomically(desktop + "/할 일.txt", QStringLiteral("가짜 메모").toUtf8());
    Fixtures::writePNG(Fixtures::picture(QStringLiteral("가게 사진"), Qt::white,
                                         QColor::fromRgbF(0.667f, 0.667f, 0.667f), QSize(300, 200)),
                       desktop + "/가게 사진.png");
    QDir().mkpath(desktop + "/스크린샷 모음");
    // The three other items are the text file, the shop picture and the empty folder.
    log(QStringLiteral("demo: wrote fake home (Desktop: ") + QString::number(shots.size()) +
        " fake screenshots + 3 other items)");
}

// Each reply cites only ids taken from picked, so the cited set stays within the ids Ask::parse
// accepts.
QString scriptedAnswer(const QString& question, const QList<Item>& picked) {
    QString answer;
    QStringList used;
    const auto noteTitleHas = [](const Item& item, const QString& word) {
        return item.noteTitle.value_or(QString()).contains(word);
    };
    if (question.contains(QStringLiteral("카페"))) {
        const Item* note = nullptr;
        const Item* memo = nullptr;
        // A single pass keeps the first note whose title has the keyword and the first non-note
        // whose words have it.
        for (const Item& item : picked) {
            if (!note && item.isNote() && noteTitleHas(item, QStringLiteral("카페")))
                note = &item;
            if (!memo && !item.isNote() && item.words().value_or(QString()).contains(QStringLiteral("카페")))
                memo = &item;
        }
        QStringList sentences;
        if (note) {
            sentences << QStringLiteral("골목 끝 파란 문 카페였고 이름은 구름정원이라고 적어 두셨어요 [") +
                             note->id + "].";
            used << note->id;
        }
        if (memo) {
            sentences << QStringLiteral("그 카페 메뉴판 글씨체가 좋다는 메모도 있어요 [") + memo->id + "].";
            used << memo->id;
        }
        // When neither is found, a fallback sentence is used and used stays empty.
        answer = sentences.isEmpty() ? QStringLiteral("메모에서는 카페 이름을 찾지 못했어요.")
                                     : sentences.join(' ');
    } else if (question.contains(QStringLiteral("봄 행사")) || question.contains(QStringLiteral("준비물"))) {
        const Item* found = nullptr;
        for (const Item& item : picked)
            if (noteTitleHas(item, QStringLiteral("봄 행사"))) {
                found = &item;
                break;
            }
        if (found) {
            answer =
                QStringLiteral("포스터 두 장과 스티커 백 장이고, 토요일 오전에 설치한다고 적어 두셨어요 [") +
                found->id + "].";
            used << found->id;
        } else {
            answer = QStringLiteral("메모에서는 준비물을 찾지 못했어요.");
        }
    } else {
        // For any other question, up to the first two picked ids are cited, while the count
        // reports every picked memo.
        for (qsizetype i = 0; i < picked.size() && i < 2; ++i)
            used << picked[i].id;
        QStringList cited;
        for (const QString& id : used)
            cited << "[" + id + "]";
        answer = QStringLiteral("데모판이라 실제 AI에는 묻지 않았어요. 실제 앱에서는 이렇게 고른 메모 ") +
                 QString::number(picked.size()) + QStringLiteral("개로 답을 만들어요 ") + cited.join(' ');
    }
    Json::Object object;
    object.emplace_back(QStringLiteral("answer"), Json::Value(answer));
    object.emplace_back(QStringLiteral("used"), Json::fromStrings(used));
    return QString::fromUtf8(Json::Encoder{false, false, false}.encode(Json::Value(std::move(object))));
}

void responder(const QString& question, const QList<Item>& picked,
               const std::function<void(std::optional<QString>)>& completion) {
    // Captures copies, so the delayed call does not depend on the caller's objects; a null
    // completion is skipped.
    Dispatch::onMainAfter(0.6, [question, picked, completion] {
        if (completion)
            completion(scriptedAnswer(question, picked));
    });
}

QString sampleShot() {
    const QString folder = dataDir() + "/demo-shots";
    const QString file = folder + QStringLiteral("/스크린샷 데모 ") +
                         kstString(QDateTime::currentDateTimeUtc(), QStringLiteral("HHmmss")) + ".png";
    QDir().mkpath(folder);
    // Copies the bundled sample shot when there is one; otherwise a drawn picture is written.
    if (const auto shot = sampleShotURL())
        QFile::copy(*shot, file);
    else
        Fixtures::writePNG(sampleImage(), file);
    return file;
}

QImage sampleImage() {
    return Fixtures::picture(QStringLiteral("데모 스크린샷"), QColor::fromRgbF(0.99f, 0.88f, 0.75f),
                             QColor::fromRgbF(0.93f, 0.58f, 0.33f));
}

std::optional<QString> voiceClip(int n) {
    return resource(QStringLiteral("demo-voice-") + QString::number(n) + ".m4a");
}

std::optional<QString> sampleShotURL() {
    return resource(QStringLiteral("sample-shot.png"));
}

} // namespace DemoData

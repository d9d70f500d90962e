// The item store on disk (a new memo's folder, the photo, the readable folder name, "meta.json", the memo
// text file), memos of several lines, the journal, loading, and the memo editor's text cleaning and height.
// Stores the run's first three memos.

#include "capture/Editor.h"
#include "foundation/Dates.h"
#include "foundation/ItemNames.h"
#include "foundation/Json.h"
#include "foundation/Store.h"
#include "foundation/Text.h"
#include "mail/Digest.h"
#include "mail/MailRender.h"
#include "selftest/Projections.h"
#include "selftest/Stages.h"

#include <QColor>
#include <QFileInfo>
#include <QImage>
#include <QJsonObject>
#include <QTextEdit>

#include <cmath>

namespace SelfTest::Stages {

namespace {

// The doubled space and the empty line make every round trip below prove that inner spacing and
// blank lines are kept.
const QString multiLineText =
    QStringLiteral("첫 줄 메모\n둘째 줄  띄어쓰기 그대로\n\n넷째 줄, 빈 줄 하나 뒤");

// The picture of a screenshot: 40 × 30 points of the system's teal.
void writeTealPicture(const QString& path) {
    // A 40 × 30 ARGB image filled with RGB 48, 176, 199.
    QImage image(40, 30, QImage::Format_ARGB32);
    image.fill(QColor(48, 176, 199));
    // The result of save is not checked here; an image that was never written shows up as a failed
    // photo check.
    image.save(path, "PNG");
}

// "1줄", "2줄", … one text per number, joined with line feeds.
QString numberedLines(int from, int to) {
    // For example, numberedLines(1, 3) gives "1줄\n2줄\n3줄".
    QStringList lines;
    for (int k = from; k <= to; ++k)
        lines << QString::number(k) + QStringLiteral("줄");
    return lines.join(u'\n');
}

// Climbs up levels and names the folder reached: for "/a/b/c", up = 1 gives "b" and up = 2 gives
// "a".
QString parentName(const QString& path, int up = 1) {
    QString folder = path;
    for (int i = 0; i < up; ++i)
        folder = QFileInfo(folder).absolutePath();
    return QFileInfo(folder).fileName();
}

QString describe(const std::optional<Item>& item) {
    // Shows the item as the single JSON line the store's line encoder writes, or "nil".
    return item ? QString::fromUtf8(Store::lineEncoder.encode(item->toJson())) : QStringLiteral("nil");
}

void safariMemo(Run& run) {
    const QString shot = run.file(QStringLiteral("스크린샷 시험.png"));
    writeTealPicture(shot);
    SourceContext source;
    source.app = QStringLiteral("Safari");
    source.bundleId = QStringLiteral("com.apple.Safari");
    source.title = QStringLiteral("구름빵집 메뉴");
    source.url = QStringLiteral("https://example.com/menu");

    Item& memo = run.safariMemo;
    // The memo starts as photo-only; its first folder sits under the day folder, and its id must
    // be 13 characters long.
    memo = Store::newItem(run.now, ItemKind::photoOnly, source, LinkStrength::strong);
    run.check(QStringLiteral("저장: 폴더 이름 HHmmss-shortid 아래 날짜 폴더"),
              parentName(memo.dirURL()) == localDayKey(run.now) && memo.id.size() == 13,
              [&] { return memo.dir; });

    // The photo is copied into the memo's folder, and photoOriginalPath keeps the screenshot's own
    // path.
    const bool attached = Store::attachPhoto(memo, shot);
    const std::optional<QString> photo = memo.photoURL();
    run.check(QStringLiteral("저장: 사진 복사"),
              attached && photo && QFileInfo::exists(*photo) && memo.photoOriginalPath == shot);

    memo.kind = ItemKind::text;
    memo.text = QStringLiteral("이 버튼 배치 우리 페이지에도 써 보고 싶다");
    // A copy is taken before the kind changes so the check can show that the old dir no longer
    // exists and that its dirURL resolves to the new folder.
    const Item old = memo;
    // Once the kind is fixed, writeMeta may rename the folder, so memo must take the returned item
    // or its dir would point to the old place.
    memo = Store::writeMeta(memo).item;
    // This is the first journal line; the journal check expects three lines in the order the memos
    // are appended.
    Store::appendLine(memo);
    const QString folder = memo.dirURL();
    run.check(QStringLiteral(
                  "저장: 종류가 정해지면 폴더 이름이 「HH.mm 텍스트 메모 (짧은 id)」로 · 옛 경로도 찾아간다"),
              QFileInfo(folder).fileName() == ItemNames::hhmm(run.now) + QStringLiteral(" 텍스트 메모 (") +
                                                  ItemNames::shortID(memo.id) + u')' &&
                  parentName(folder) == localDayKey(run.now) &&
                  parentName(folder, 2) == QStringLiteral("오발린 메모") && old.dirURL() == memo.dir &&
                  !QFileInfo::exists(old.dir),
              [&] { return memo.dir; });

    // Reading meta.json back must give an item equal to the one in memory.
    const std::optional<Item> back = Store::readMeta(folder);
    run.check(QStringLiteral("저장: meta.json 왕복"), back && *back == memo, [&] { return describe(back); });

    const std::optional<QString> memoFile = readTextFile(folder + "/" + ItemFile::memo);
    // Either the memo file exists and equals the text, or there is no file and no text.
    run.check(QStringLiteral("저장: 메모.txt"), memoFile ? memoFile == memo.text : !memo.text);

    const std::optional<QString> metaText = readTextFile(folder + "/" + ItemFile::meta);
    const std::optional<QJsonObject> meta = metaText ? Json::parseObject(metaText->toUtf8()) : std::nullopt;
    run.check(QStringLiteral("저장: meta.json 필드"),
              meta && meta->value(QStringLiteral("kind")) == QStringLiteral("text") &&
                  meta->value(QStringLiteral("linkStrength")) == QStringLiteral("strong") &&
                  meta->value(QStringLiteral("source")).isObject() &&
                  meta->value(QStringLiteral("source")).toObject().value(QStringLiteral("url")) ==
                      *source.url &&
                  meta->value(QStringLiteral("createdAt")).isString());
}

void voiceAndMultiLineMemos(Run& run) {
    // The 1 s and 2 s offsets give the three memos distinct creation times, so loadAll and the
    // journal both list them as safari, voice, multi.
    Item voice =
        Store::newItem(run.now.addSecs(1), ItemKind::photoOnly, SourceContext::empty(), LinkStrength::none);
    voice.kind = ItemKind::voice;
    voice.transcript = QStringLiteral("오 이 색 조합 좋은데");
    voice.voiceFile = QStringLiteral("voice.m4a");
    run.voiceMemo = Store::writeMeta(voice).item;
    Store::appendLine(run.voiceMemo);

    Item multi =
        Store::newItem(run.now.addSecs(2), ItemKind::photoOnly, SourceContext::empty(), LinkStrength::none);
    multi.kind = ItemKind::text;
    multi.text = multiLineText;
    run.multiLineMemo = Store::writeMeta(multi).item;
    Store::appendLine(run.multiLineMemo);
}

// Uses the stored multi-line memo; every form it is written in must keep the line feeds, the
// doubled space and the empty line, except the one-line mail subject.
void multiLine(Run& run) {
    const Item& multi = run.multiLineMemo;
    const QString folder = multi.dirURL();
    run.check(QStringLiteral("여러 줄: note.txt 그대로"),
              readTextFile(folder + "/" + ItemFile::memo) == std::optional(multiLineText));

    const std::optional<Item> first = Store::readMeta(folder);
    // The second read is compared to the whole stored item, so reading twice must give the same
    // result.
    const std::optional<Item> second = Store::readMeta(folder);
    run.check(QStringLiteral("여러 줄: meta.json 왕복"),
              first && first->text == multiLineText && second && *second == multi);

    const QString subject = MailRender::immediateSubject(multi, false);
    // The subject is the fixed prefix plus the first 30 characters with line feeds turned into
    // spaces; QString is copied first because replace changes the string in place.
    run.check(QStringLiteral("여러 줄: 메일 제목은 한 줄로"),
              subject == QStringLiteral("[Orvalin] ") +
                             prefixChars(QString(multiLineText).replace(u'\n', u' '), 30) &&
                  !subject.contains(u'\n'));

    const QString html = MailRender::immediateHTML(multi, std::nullopt, false);
    // The escaped text must follow the pre-wrap style directly, so the mail body keeps its line
    // breaks.
    run.check(QStringLiteral("여러 줄: 메일 본문은 줄바꿈 보존(pre-wrap)"),
              html.contains(QStringLiteral("white-space:pre-wrap\">") + htmlEscaped(multiLineText)));

    // The memo's line feed is escaped once in the memo list inside the message, and again in the body.
    const QString body = QString::fromUtf8(Json::Encoder{}.encode(Digest::requestBody({multi})));
    // A line feed becomes \n inside the memo list string, and encoding the body turns that into
    // \\n, which the C++ literal spells with four backslashes.
    run.check(QStringLiteral("여러 줄: 정리본 요청 JSON 안에서 이스케이프"),
              body.contains(QStringLiteral("첫 줄 메모\\\\n둘째 줄")));
}

void editorCleaning(Run& run) {
    // Only outer spaces and line feeds are trimmed; the inner line break stays.
    run.check(QStringLiteral("편집: 앞뒤 공백만 걷고 속 줄바꿈은 둔다"),
              MemoEditor::cleaned(QStringLiteral("\n  첫 줄\n둘째 줄\n\n ")) ==
                  QStringLiteral("첫 줄\n둘째 줄"));
    run.check(QStringLiteral("편집: 빈 글·공백·줄바꿈만이면 nil(= 취소)"),
              !MemoEditor::cleaned(QString()) && !MemoEditor::cleaned(QStringLiteral(" \n\n\t ")));
}

void journal(Run& run) {
    // A missing journal file reads as an empty text and so as zero lines.
    const QStringList lines = journalLines(readTextFile(Store::jsonlURL()).value_or(QString()));
    // Three lines for three memos means the multi-line memo was written on one line, with its line
    // feeds escaped.
    run.check(QStringLiteral("jsonl: 항목마다 한 줄(여러 줄 메모 포함)"), lines.size() == 3,
              [&] { return QString::number(lines.size()); });

    QList<QJsonObject> objects;
    // Lines that do not parse are dropped, so the id list comes out shorter and the comparison
    // below fails.
    for (const QString& line : lines)
        if (const auto object = journalLineObject(line))
            objects << *object;
    QList<std::optional<QString>> ids;
    for (const QJsonObject& object : objects)
        ids << journalLineID(object);
    const QList<std::optional<QString>> expected{run.safariMemo.id, run.voiceMemo.id, run.multiLineMemo.id};
    run.check(QStringLiteral("jsonl: 줄마다 JSON이고 id가 맞다"), ids == expected);

    // The last journal line is the multi-line memo's, and its text must decode back to the
    // original exactly.
    const QJsonValue lastText =
        objects.isEmpty() ? QJsonValue() : objects.last().value(QStringLiteral("text"));
    run.check(QStringLiteral("jsonl: 여러 줄 글이 되읽힌다"),
              lastText.isString() && lastText.toString() == multiLineText);
}

void loading(Run& run) {
    const QStringList loaded = memoIDs(Store::loadAll(false, true));
    // The loaded ids must come back in creation order.
    run.check(QStringLiteral("저장: loadAll 셋, 시간순"),
              loaded == QStringList{run.safariMemo.id, run.voiceMemo.id, run.multiLineMemo.id},
              [&] { return quotedList(loaded); });
    run.check(QStringLiteral("저장: loadToday"), Store::loadToday(run.now).size() == 3);
}

void editorHeight(Run& run) {
    // visibleLines clamps to the range 4 to 8: 1 gives 4, 6 gives 6, 30 gives 8.
    run.check(QStringLiteral("편집 창: 보이는 줄 수 4~8로 묶음"), MemoEditorView::visibleLines(1) == 4 &&
                                                                      MemoEditorView::visibleLines(6) == 6 &&
                                                                      MemoEditorView::visibleLines(30) == 8);

    // Built and measured, never shown.
    MemoEditorView view(std::nullopt, std::nullopt);
    // Heights are measured for empty text, one line, six lines and twenty lines, and each must
    // match heightForVisibleLines of its clamped count within 0.5.
    const qreal h0 = view.desiredHeight();
    view.textView->setPlainText(QStringLiteral("한 줄"));
    const qreal h1 = view.desiredHeight();
    view.textView->setPlainText(numberedLines(1, 6));
    const qreal h6 = view.desiredHeight();
    const int lines6 = view.contentLines();
    view.textView->setPlainText(numberedLines(1, 20));
    const qreal h20 = view.desiredHeight();

    run.check(QStringLiteral("편집 창: 빈 칸과 한 줄은 4줄 높이"),
              std::abs(h0 - view.heightForVisibleLines(4)) < 0.5 && std::abs(h1 - h0) < 0.5, [&] {
                  return QStringLiteral("h0=") + QString::number(h0) + QStringLiteral(" h1=") +
                         QString::number(h1);
              });
    run.check(QStringLiteral("편집 창: 여섯 줄이면 6줄 높이로 자란다"),
              lines6 == 6 && std::abs(h6 - view.heightForVisibleLines(6)) < 0.5, [&] {
                  return QStringLiteral("lines=") + QString::number(lines6) + QStringLiteral(" h1=") +
                         QString::number(h6);
              });
    // Besides matching 8 lines, the height has to stay under 300, an absolute bound.
    run.check(QStringLiteral("편집 창: 스무 줄이어도 8줄 높이에서 멈춘다"),
              std::abs(h20 - view.heightForVisibleLines(8)) < 0.5 && h20 < 300,
              [&] { return QStringLiteral("h20=") + QString::number(h20); });

    // Six copies of the sentence with no line feed must wrap, so contentLines counts more than one
    // line.
    view.textView->setPlainText(QStringLiteral("아주 긴 한 줄이 자동으로 줄넘김 되는지 ").repeated(6));
    run.check(QStringLiteral("편집 창: 긴 한 줄은 줄넘김으로 줄 수가 는다"), view.contentLines() > 1,
              [&] { return QString::number(view.contentLines()); });
}

} // namespace

// The first two calls store the three memos that multiLine, journal and loading read; journal and
// loading expect exactly these three, in this order.
void storeJournalAndEditor(Run& run) {
    safariMemo(run);
    voiceAndMultiLineMemos(run);
    multiLine(run);
    editorCleaning(run);
    journal(run);
    loading(run);
    editorHeight(run);
}

} // namespace SelfTest::Stages

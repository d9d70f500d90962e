#include "small_disk.h"
#include "sound_server.h"
#include "store_fixture.h"
#include "tone_recording.h"
#include "tst_archive_fixture.h"

#include "ask/AskCard.h"
#include "browser/Archive.h"
#include "browser/ArchiveCells.h"
#include "browser/DetailViews.h"
#include "browser/DetailWindow.h"
#include "foundation/Settings.h"
#include "foundation/Text.h"
#include "platform/Alert.h"
#include "platform/AppStyle.h"
#include "platform/AudioFile.h"
#include "platform/AudioPlayback.h"
#include "platform/Dispatch.h"
#include "thread_sanitizer.h"

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QScrollBar>
#include <QSet>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextLayout>

#include <sys/stat.h>

namespace {

QDateTime kst(int y, int mo, int d, int h, int mi, int s = 0) {
    return kstDate(y, mo, d, h, mi, s);
}

// A player that keeps its position in memory.
class FakePlayer : public AudioPlayer {
public:
    explicit FakePlayer(double length) : length_(length) {}
    ~FakePlayer() override {
        if (onGone)
            onGone(playing_);
    }
    // Told whether it was still playing when the window let it go.
    std::function<void(bool playing)> onGone;
    bool isPlaying() const override { return playing_; }
    void play() override { playing_ = true; }
    void pause() override { playing_ = false; }
    void stop() override { playing_ = false; }
    double currentTime() const override { return position_; }
    void setCurrentTime(double seconds) override { position_ = seconds; }
    double duration() const override { return length_; }
    void finish() {
        playing_ = false;
        if (onFinished)
            onFinished();
    }

private:
    bool playing_ = false;
    double position_ = 0;
    double length_;
};

struct Stored {
    ScratchStore store;

    Item save(Item item) { return Store::writeMeta(item); }

    Item text(const QString& text, const QDateTime& at = QDateTime::currentDateTimeUtc(), bool photo = false,
              const QString& app = QString()) {
        SourceContext source;
        if (!app.isEmpty())
            source.app = app;
        Item item =
            Store::newItem(at, photo ? ItemKind::photoOnly : ItemKind::text, source, LinkStrength::strong);
        if (photo) {
            const QString shot = store.path("Screenshot " + item.id + ".png");
            sampleShot(1440, 900, QColor(70, 120, 200)).save(shot);
            Store::attachPhoto(item, shot);
        }
        if (!text.isEmpty()) {
            item.text = text;
            item.kind = ItemKind::text;
        }
        return save(item);
    }

    Item voice(const std::optional<QString>& transcript,
               const QDateTime& at = QDateTime::currentDateTimeUtc(), bool photo = false) {
        Item item = Store::newItem(at, ItemKind::voice, SourceContext{}, LinkStrength::none);
        if (photo) {
            const QString shot = store.path("Screenshot " + item.id + ".png");
            sampleShot(1440, 900, QColor(60, 160, 110)).save(shot);
            Store::attachPhoto(item, shot);
        }
        item.voiceFile = ItemFile::voice;
        writeBytes(item.dir + "/" + ItemFile::voice, "not really audio");
        item.voiceSeconds = 12.0;
        item.transcript = transcript;
        item.transcriptStatus = transcript ? QStringLiteral("done") : QStringLiteral("pending");
        return save(item);
    }

    Item imported(ItemKind kind, const QString& text, const std::optional<QString>& folder = std::nullopt) {
        Item item = Store::newItem(kst(2026, 9, 1, 9, 0), kind, SourceContext{}, LinkStrength::none);
        item.text = text;
        item.folder = folder;
        if (kind == ItemKind::note) {
            item.notesId = QStringLiteral("x-coredata://note/") + item.id;
            item.noteTitle = text.section('\n', 0, 0);
            item.folderId = folder;
        } else {
            item.stickyFile = item.id + ".rtf";
        }
        item.modifiedAt = isoString(kst(2026, 9, 3, 9, 0));
        return save(item);
    }
};

// The buttons' titles of an alert and whether it has the application's form: the icon, and labels at
// least the alert's text width.
QStringList buttonTitles(const QMessageBox* alert) {
    QStringList titles;
    for (const QAbstractButton* button : alert->buttons())
        titles << button->text();
    titles.sort();
    return titles;
}
bool applicationForm(const QMessageBox* alert) {
    const auto* label = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    return alert->icon() == QMessageBox::NoIcon && !alert->iconPixmap().isNull() && label &&
           label->minimumWidth() >= Alert::textWidth && alert->textFormat() == Qt::PlainText;
}

// The memo's record as stored now; one that cannot be read fails the test here instead of being read through.
Item storedItem(const Item& item, const char* file, int line) {
    std::optional<Item> stored = Store::readMeta(item.dirURL());
    if (!stored) {
        QTest::qFail(qPrintable("no readable record in " + item.dirURL()), file, line);
        return Item{};
    }
    return *std::move(stored);
}
#define STORED(item) storedItem(item, __FILE__, __LINE__)

// The memo's text as stored now, "<none>" without one, and "<no record>" when its record cannot be read.
QString storedText(const Item& item) {
    const std::optional<Item> stored = Store::readMeta(item.dirURL());
    return stored ? stored->text.value_or("<none>") : QStringLiteral("<no record>");
}

// Tones heard, by number: "[0 1 2]".
QString beepText(const QList<int>& list) {
    QStringList parts;
    for (int i : list)
        parts.append(QString::number(i));
    return "[" + parts.join(' ') + "]";
}

// A sound server of the test's own whose default output is a null sink, and what that output plays, recorded
// from its monitor at 8 kHz, mono, from the start on.
struct Speakers {
    static constexpr int rate = 8000;
    SoundServer server;
    QProcess heard;
    QByteArray pcm;
    QString error; // why the server or the recording did not start

    explicit Speakers(const QString& folder) : server(folder) {
        if (const std::optional<QString> why = server.start()) {
            error = *why;
            return;
        }
        if (!server.addOutput(QStringLiteral("speakers")) ||
            !SoundServer::pactl({QStringLiteral("set-default-sink"), QStringLiteral("speakers")})) {
            error = QStringLiteral("no null sink");
            return;
        }
        heard.start(QStringLiteral("parec"),
                    {QStringLiteral("--device=speakers.monitor"), QStringLiteral("--raw"),
                     QStringLiteral("--format=s16le"), QStringLiteral("--rate=8000"),
                     QStringLiteral("--channels=1"), QStringLiteral("--latency-msec=20")});
        if (!heard.waitForStarted(10000))
            error = QStringLiteral("parec did not start");
    }
    ~Speakers() {
        heard.kill();
        heard.waitForFinished();
    }

    // Samples recorded so far.
    qsizetype listened() {
        pcm += heard.readAllStandardOutput();
        return qsizetype(pcm.size() / 2);
    }
    const qint16* samples() const { return reinterpret_cast<const qint16*>(pcm.constData()); }
    // The root mean square of `count` samples from `at`.
    double loudness(qsizetype at, qsizetype count) const {
        double energy = 0;
        for (qsizetype i = at; i < at + count; ++i)
            energy += double(samples()[i]) * samples()[i];
        return std::sqrt(energy / double(count));
    }
    // The strength of one frequency among `count` samples from `at` (Goertzel).
    double power(qsizetype at, qsizetype count, double hz) const {
        const double k = 2 * std::cos(2 * M_PI * hz / rate);
        double s1 = 0, s2 = 0;
        for (qsizetype i = at; i < at + count; ++i) {
            const double s0 = samples()[i] + k * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        return s1 * s1 + s2 * s2 - k * s1 * s2;
    }
    // The tones heard from `from` on, by their number among `tones` (told apart by pitch); pieces shorter
    // than 40 ms (the rest of a tone cut by a pause) are left out.
    QList<int> beeps(qsizetype from, const std::vector<Tone>& tones) {
        constexpr qsizetype piece = rate / 200; // 5 ms
        const qsizetype to = listened();
        QList<int> heard;
        qsizetype begin = -1, last = -1;
        const auto close = [&] {
            if (begin >= 0 && last + piece - begin >= rate / 25) {
                int best = 0;
                double strongest = 0;
                for (int i = 0; i < int(tones.size()); ++i)
                    if (const double p = power(begin, last + piece - begin, tones[size_t(i)].hz);
                        p > strongest) {
                        strongest = p;
                        best = i;
                    }
                heard.append(best);
            }
            begin = -1;
        };
        for (qsizetype at = from; at + piece <= to; at += piece) {
            if (loudness(at, piece) > 1000) {
                if (begin < 0)
                    begin = at;
                last = at;
            } else if (begin >= 0 && at - last > 2 * piece) {
                close();
            }
        }
        close();
        return heard;
    }
    // Waits until the speakers have been silent for half a second, so each play's sound is its own.
    bool quietAgain() {
        return Dispatch::runLoopUntil(
            [&] {
                const qsizetype n = listened();
                if (n <= rate)
                    return false;
                for (qsizetype at = n - rate / 2; at + rate / 20 <= n; at += rate / 20)
                    if (loudness(at, rate / 20) > 500)
                        return false;
                return true;
            },
            20);
    }
};

} // namespace

class TestDetail : public QObject {
    Q_OBJECT

    std::unique_ptr<DetailWindow> makeWindow() {
        auto window = std::make_unique<DetailWindow>();
        window->makePlayer = [](const QString&) { return std::make_unique<FakePlayer>(5.0); };
        window->openFile = [](const QString&) { return true; };
        window->openURL = [](const QUrl&) { return true; };
        window->revealFolder = [](const QString&) {};
        window->beep = [] {};
        return window;
    }

private slots:
    void initTestCase() {
        AppStyle::install();
        QPixmap icon(64, 64);
        icon.fill(QColor(255, 149, 0));
        QApplication::setWindowIcon(QIcon(icon));
    }
    void init() { setIsKorean(true); }

    void sizesAndLabels() {
        QCOMPARE(DetailWindow::initialSize(QRect(0, 0, 1440, 900)), QSize(1100, 720));
        QCOMPARE(DetailWindow::initialSize(QRect(0, 0, 1000, 700)), QSize(900, 630));
        QCOMPARE(DetailWindow::initialSize(std::nullopt), QSize(1100, 720));
        QCOMPARE(DetailWindow::sourceLabel(true), QStringLiteral("스크린샷 화면"));
        QCOMPARE(DetailWindow::sourceLabel(false), QStringLiteral("메모한 화면"));
        setIsKorean(false);
        QCOMPARE(DetailWindow::sourceLabel(true), QStringLiteral("Screenshot of"));
        QCOMPARE(DetailWindow::sourceLabel(false), QStringLiteral("Written while viewing"));
    }

    void paneLayout() {
        Stored s;
        Item withPhoto = s.text("첫 줄\n둘째 줄\n셋째 줄", QDateTime::currentDateTimeUtc(), true, "Safari");
        withPhoto.source.title = QStringLiteral("Design review");
        withPhoto.source.url = QStringLiteral("https://example.com/review");
        withPhoto = s.save(withPhoto);
        const Item plain = s.text("글만 있는 메모");
        auto window = makeWindow();
        // Never shown (renders, checks): a 28-point band stands for the title bar the content runs under.
        window->build();
        window->window->resize(1100, 720);
        window->prepare(withPhoto, {withPhoto, plain});
        QCOMPARE(window->titlebarHeight(), 28.0);
        QCOMPARE(window->imagePane->geometry(), QRect(0, 28, 660, 720 - 56 - 28));
        QCOMPARE(window->scrollView()->geometry(), QRect(660, 28, 440, 720 - 56 - 28));
        // Shown: the window manager's title bar is above the content, which starts at the top edge.
        window->show(withPhoto, {withPhoto, plain});
        window->window->resize(1100, 720);
        QVERIFY(window->hasPhotoLayout);
        QCOMPARE(window->titlebarHeight(), 0.0);
        QCOMPARE(window->imagePane->geometry(), QRect(0, 0, 660, 720 - 56));
        QCOMPARE(window->scrollView()->geometry(), QRect(660, 0, 440, 720 - 56));
        QCOMPARE(window->footerView()->geometry(), QRect(0, 720 - 56, 1100, 56));
        QVERIFY(window->headerFrame()->top() >= DetailWindow::topPad);
        QVERIFY(window->contentHeight() <= window->visibleHeight());
        const QList<double> edges = window->textLeftEdges();
        QVERIFY(edges.size() >= 4);
        QCOMPARE(QSet<double>(edges.begin(), edges.end()).size(), 1);
        // Footer order: list, delete … pin, reveal.
        QVERIFY(window->listButton->x() == 22);
        QCOMPARE(window->deleteButton->x(), window->listButton->geometry().right() + 1 + 4);
        QCOMPARE(window->revealButton->geometry().right() + 1, 1100 - 22);
        QCOMPARE(window->pinButton->geometry().right() + 1, window->revealButton->x() - 4);

        window->window->resize(900, 600);
        QCOMPARE(window->scrollView()->width(), 360);
        // On a small screen the window may be narrower: the text pane keeps 340 until the photo pane is 200.
        window->window->setMinimumSize(0, 0);
        window->window->resize(800, 600);
        QCOMPARE(window->scrollView()->width(), 340);
        window->window->resize(500, 600);
        QCOMPARE(window->imagePane->width(), 200);
        QCOMPARE(window->scrollView()->width(), 300);

        // Without a photo: one pane, the column at most 720 wide and centred.
        window->window->resize(1100, 720);
        QVERIFY(window->step(1));
        QVERIFY(!window->hasPhotoLayout);
        QVERIFY(window->imagePane->isHidden());
        QCOMPARE(window->scrollView()->geometry(), QRect(0, 0, 1100, 720 - 56));
        const QRectF column = window->columnFrame();
        QCOMPARE(column.width(), 720.0);
        QCOMPARE(column.x(), std::round((window->scrollView()->viewport()->width() - 720) / 2.0));
        const QList<double> plainEdges = window->textLeftEdges();
        QCOMPARE(QSet<double>(plainEdges.begin(), plainEdges.end()).size(), 1);
        QCOMPARE(plainEdges.first(), column.x());

        // A voice memo with a photo and a two-line transcript fits without scrolling.
        const Item voice = s.voice(QStringLiteral("첫 줄\n둘째 줄"), QDateTime::currentDateTimeUtc(), true);
        window->show(voice, {voice});
        QVERIFY(window->contentHeight() <= window->visibleHeight());
    }

    void contentPerKind() {
        Stored s;
        Item memo = s.text("회의 메모", QDateTime::currentDateTimeUtc(), true, "Safari");
        memo.source.title = QStringLiteral("Design review");
        memo.source.url = QStringLiteral("https://example.com/review");
        memo = s.save(memo);
        auto window = makeWindow();
        window->show(memo, {memo});
        QCOMPARE(window->window->windowTitle(), QStringLiteral("오늘"));
        QCOMPARE(window->revealButton->text(), QStringLiteral("폴더에서 보기"));
        QCOMPARE(window->pinButton->text(), QStringLiteral("고정"));
        QCOMPARE(*window->sourceTitle, DetailWindow::sourceLabel(true));
        QCOMPARE(window->sourceView->toPlainText(), QStringLiteral("Safari\nDesign review"));
        QCOMPARE(window->editors.value(EditField::memo), window->memoView);
        QVERIFY(window->placeholder(EditField::memo)->isHidden());
        QVERIFY(window->savedLabel(EditField::memo)->isHidden());
        QCOMPARE(window->headerBadge->text(), QStringLiteral("텍스트 메모"));
        QVERIFY(window->headerMeta->text().endsWith(QStringLiteral(" · Safari")));
        QCOMPARE(window->contentBlocks().size(), 5); // header, title, editor, source title, source

        // Only http and https links open; the source link click goes to the window.
        QList<QUrl> opened;
        window->openURL = [&opened](const QUrl& url) {
            opened.append(url);
            return true;
        };
        QVERIFY(window->clickedOnLink(QUrl("https://example.com/review")));
        QVERIFY(window->clickedOnLink(QUrl("file:///etc/passwd")));
        QVERIFY(window->clickedOnLink(QUrl("mailto:a@b.c")));
        QCOMPARE(opened, QList<QUrl>{QUrl("https://example.com/review")});
        Item other = memo;
        other.source.url = QStringLiteral("file:///etc/passwd");
        other = s.save(other);
        window->show(other, {other});
        QVERIFY(window->sourceView->toHtml().contains("href") == false);

        // A photo-only memo: the memo field with its placeholder; the badge reads "사진만".
        const Item photoOnly = s.text(QString(), QDateTime::currentDateTimeUtc(), true);
        window->show(photoOnly, {photoOnly});
        QVERIFY(!window->placeholder(EditField::memo)->isHidden());
        QCOMPARE(window->headerBadge->text(), QStringLiteral("사진만"));
        QVERIFY(!window->sourceTitle);

        // A voice memo: player row and transcript editor, no memo field; a pending transcript shows the line.
        const Item voice = s.voice(QStringLiteral("받아쓴 내용"));
        window->show(voice, {voice});
        QVERIFY(!window->editors.contains(EditField::memo));
        QVERIFY(window->editors.contains(EditField::transcript));
        QVERIFY(window->playButtonView());
        QCOMPARE(window->clockView()->text(), QStringLiteral("0:00 / 0:05"));
        const Item pending = s.voice(std::nullopt);
        window->show(pending, {pending});
        QVERIFY(window->editors.isEmpty());
        QVERIFY(window->playButtonView());
        bool pendingLine = false;
        for (QTextEdit* view : window->contentView()->findChildren<QTextEdit*>())
            pendingLine =
                pendingLine || (view->isVisible() && view->toPlainText() == "말을 글로 옮기는 중이에요");
        QVERIFY(pendingLine);
        // A voice memo whose recording is gone: no player row.
        QFile::remove(pending.dirURL() + "/" + ItemFile::voice);
        window->show(pending, {pending});
        QVERIFY(!window->playButtonView());
    }

    void steppingAndKeys() {
        Stored s;
        const Item a = s.text("A", kst(2026, 10, 14, 9, 0));
        const Item b = s.text("B", kst(2026, 10, 14, 8, 0));
        const Item c = s.text("C", kst(2026, 10, 14, 7, 0));
        auto window = makeWindow();
        window->show(a, {a, b, c});
        QVERIFY(QTest::qWaitForWindowActive(window->window));
        QVERIFY(!window->step(-1));
        QVERIFY(window->step(1));
        QCOMPARE(window->current->id, b.id);
        QTest::keyClick(window->window, Qt::Key_Right);
        QCOMPARE(window->current->id, c.id);
        QTest::keyClick(window->window, Qt::Key_Right); // at the end: consumed, nothing changes
        QCOMPARE(window->current->id, c.id);
        QVERIFY(!window->step(1));
        QTest::keyClick(window->window, Qt::Key_Left);
        QCOMPARE(window->current->id, b.id);
        // Escape in an editor leaves it (after saving); a second Escape closes the window.
        window->memoView->setFocus();
        QVERIFY(window->memoView->hasFocus());
        QTest::keyClick(window->memoView, Qt::Key_Escape);
        QVERIFY(!window->memoView->hasFocus());
        QVERIFY(window->isOpen());
        QTest::keyClick(window->window, Qt::Key_Escape);
        QVERIFY(!window->isOpen());
        QVERIFY(logText().contains(QRegularExpression("timing: detail display \\d+ms \\(text\\)")));
    }

    void autosaveAfterIdleSecond() {
        Stored s;
        const Item memo = s.text("처음");
        auto window = makeWindow();
        int changed = 0;
        window->onChanged = [&changed](const Item&) { ++changed; };
        window->show(memo, {memo});
        auto* editor = window->editors.value(EditField::memo);
        editor->setFocus();
        editor->moveCursor(QTextCursor::End);
        // Each timer starts before its key: the wait for a second of quiet may begin inside the key's own
        // handling.
        QElapsedTimer sinceFirstKey;
        sinceFirstKey.start();
        editor->insertText(QStringLiteral(" 글"));
        QVERIFY(window->hasPendingEdits());
        Dispatch::runLoopFor(0.5);
        // The second key comes within the first one's second of quiet, so both are saved at once, unless a
        // loaded machine held the wait past it; then the first is saved on its own and only the end counts.
        const bool together = sinceFirstKey.elapsed() < 1000;
        QElapsedTimer sinceLastKey;
        sinceLastKey.start();
        editor->insertText(QStringLiteral("자"));
        Dispatch::runLoopFor(0.7); // 1.2 s after the first key, 0.7 s after the last
        // Not saved while the last key is less than a second old.
        if (together && sinceLastKey.elapsed() < 1000) {
            QCOMPARE(window->saveCount, 0);
            QCOMPARE(storedText(memo), QStringLiteral("처음"));
        }
        QVERIFY(Dispatch::runLoopUntil([&] { return !window->hasPendingEdits(); }, 30));
        QCOMPARE(storedText(memo), QStringLiteral("처음 글자"));
        QVERIFY(!window->savedLabel(EditField::memo)->isHidden());
        if (together) {
            QCOMPARE(window->saveCount, 1);
            QCOMPARE(changed, 1);
        }
        QVERIFY(logText().contains("detail: autosaved " + memo.id));
        QVERIFY(editor->hasFocus()); // the content is not rebuilt
    }

    void openingAnotherMemoKeepsTheEditInTheList() {
        Stored s;
        const Item a = s.text("A", kst(2026, 10, 14, 9, 0));
        const Item b = s.text("B", kst(2026, 10, 14, 8, 0));
        auto window = makeWindow();
        window->show(a, {a, b});
        auto* editor = window->editors.value(EditField::memo);
        editor->setFocus();
        editor->moveCursor(QTextCursor::End);
        editor->insertText(QStringLiteral(" 고침"));
        // The memo list hands over the list it held before the edit was saved.
        window->show(b, {a, b});
        QCOMPARE(storedText(a), QStringLiteral("A 고침"));
        QCOMPARE(window->items.at(0).text, std::optional<QString>(QStringLiteral("A 고침")));
        QVERIFY(window->step(-1));
        QCOMPARE(window->editors.value(EditField::memo)->text(), QStringLiteral("A 고침"));
    }

    void savedTextKeepsItsCharacters() {
        // No-break spaces and line separators (common in pasted text) are stored as they were typed.
        Stored s;
        const QString original = QStringLiteral("가격\u00A010,000원\u2028다음 줄");
        const Item memo = s.text(original);
        auto window = makeWindow();
        window->show(memo, {memo});
        auto* editor = window->editors.value(EditField::memo);
        QCOMPARE(editor->text(), original);
        editor->moveCursor(QTextCursor::End);
        editor->insertText(QStringLiteral("!"));
        QVERIFY(window->flushPendingEdits());
        QCOMPARE(storedText(memo), original + QStringLiteral("!"));
    }

    void compositionDefersTheSave() {
        Stored s;
        const Item memo = s.text("안녕");
        auto window = makeWindow();
        window->show(memo, {memo});
        auto* editor = window->editors.value(EditField::memo);
        editor->setFocus();
        editor->moveCursor(QTextCursor::End);
        editor->insertText(" ");
        editor->setMarkedText(QStringLiteral("ㅎ"));
        editor->setMarkedText(QStringLiteral("한"));
        QVERIFY(editor->hasMarkedText());
        QCOMPARE(editor->text(), QStringLiteral("안녕 한"));
        QCOMPARE(editor->markedRange(), (std::pair<int, int>{3, 1}));
        QVERIFY(Dispatch::runLoopUntil([&] { return window->deferredSaves >= 2; }, 4));
        QCOMPARE(window->saveCount, 0);
        QCOMPARE(editor->text(), QStringLiteral("안녕 한"));
        QVERIFY(editor->hasMarkedText());
        QCOMPARE(logText().count("editor: save deferred (marked text)"), 1);
        editor->insertText(QStringLiteral("한"));
        editor->setMarkedText(QStringLiteral("그"));
        editor->setMarkedText(QStringLiteral("글"));
        editor->insertText(QStringLiteral("글"));
        QVERIFY(!editor->hasMarkedText());
        QVERIFY(Dispatch::runLoopUntil([&] { return window->saveCount == 1; }, 3));
        QCOMPARE(storedText(memo), nfc(QStringLiteral("안녕 한글")));
        QCOMPARE(window->deferredSaves, 0);

        // Closing during a composition saves the composed characters too.
        editor->setMarkedText(QStringLiteral("요"));
        window->performClose();
        QCOMPARE(storedText(memo), QStringLiteral("안녕 한글요"));
        QCOMPARE(window->saveCount, 2);
    }

    void emptyingFollowsTheStoreRules() {
        Stored s;
        const Item withPhoto = s.text("사진 설명", QDateTime::currentDateTimeUtc(), true);
        const Item bare = s.text("그냥 글");
        Item voice = s.voice(QStringLiteral("받아쓴 글"));
        voice.text = QStringLiteral("음성에 붙인 글");
        voice = s.save(voice);
        auto window = makeWindow();
        struct Case {
            Item item;
            ItemKind kind;
            QString text;
        };
        for (const Case& c : {Case{withPhoto, ItemKind::photoOnly, "<none>"}, Case{bare, ItemKind::text, ""},
                              Case{voice, ItemKind::voice, "<none>"}}) {
            window->show(c.item, {c.item});
            window->editors.value(EditField::memo)->clear();
            QVERIFY(window->flushPendingEdits());
            const Item stored = STORED(c.item);
            QVERIFY(stored.kind == c.kind);
            QCOMPARE(stored.text.value_or("<none>"), c.text);
        }
        // A voice memo whose text was emptied loses its memo field at the next display.
        window->show(STORED(voice), {});
        QVERIFY(!window->editors.contains(EditField::memo));

        // Text into a photo-only memo: a text memo, and the badge says so at once.
        const Item photoOnly = s.text(QString(), QDateTime::currentDateTimeUtc(), true);
        window->show(photoOnly, {photoOnly});
        window->editors.value(EditField::memo)->setPlainText("이제 글이 있어요");
        QVERIFY(window->flushPendingEdits());
        QCOMPARE(window->headerBadge->text(), QStringLiteral("텍스트 메모"));

        // Both fields in one flush: one save, both badges.
        const Item both = s.voice(QStringLiteral("원래 받아쓴 글"));
        Item withText = both;
        withText.text = QStringLiteral("글");
        withText = s.save(withText);
        window->show(withText, {withText});
        window->editors.value(EditField::memo)->setPlainText("새 글");
        window->editors.value(EditField::transcript)->setPlainText("고친 받아쓴 글");
        const int before = window->saveCount;
        QVERIFY(window->flushPendingEdits());
        QCOMPARE(window->saveCount, before + 1);
        QVERIFY(!window->savedLabel(EditField::memo)->isHidden());
        QVERIFY(!window->savedLabel(EditField::transcript)->isHidden());
        const Item stored = STORED(both);
        QCOMPARE(stored.text, std::optional<QString>(QStringLiteral("새 글")));
        QCOMPARE(stored.transcript, std::optional<QString>(QStringLiteral("고친 받아쓴 글")));
        QCOMPARE(stored.transcriptOriginal, std::optional<QString>(QStringLiteral("원래 받아쓴 글")));
    }

    void failedSaveStaysDirtyAndRetries() {
        Stored s;
        const Item memo = s.text("원래 글");
        auto window = makeWindow();
        const auto real = window->saveField;
        window->show(memo, {memo});
        // The first save does not reach the disk: the store answers with the memo it meant to write, as it
        // does when "meta.json" cannot be written.
        int attempts = 0;
        window->saveField = [&attempts, real](EditField field, const Item& item, const QString& text,
                                              const QDateTime& at) {
            if (++attempts > 1)
                return real(field, item, text, at);
            Item unsaved = item;
            unsaved.text = text;
            return std::optional<Item>(unsaved);
        };
        window->editors.value(EditField::memo)->setPlainText("고친 글");
        const auto result = window->flushPendingEdits();
        QVERIFY(!result);
        QCOMPARE(storedText(memo), QStringLiteral("원래 글"));
        QVERIFY(window->hasPendingEdits());
        // The window says it is not saved yet.
        QVERIFY(!window->savedLabel(EditField::memo)->isHidden());
        QCOMPARE(window->savedLabel(EditField::memo)->text(), QStringLiteral("아직 저장하지 못했어요"));
        QCOMPARE(window->saveCount, 0);
        QVERIFY(window->isAutosavePending());
        // The retry a second later stores it.
        QVERIFY(Dispatch::runLoopUntil([&] { return window->saveCount == 1; }, 3));
        QCOMPARE(storedText(memo), QStringLiteral("고친 글"));
        QVERIFY(!window->hasPendingEdits());
        QCOMPARE(window->savedLabel(EditField::memo)->text(), QStringLiteral("저장했어요"));
        QVERIFY(logText().contains("detail: save failed for " + memo.id));

        // An edit still unsaved when another memo is shown stays with its own memo: tried again against it,
        // never against the next memo, which the user did not touch, and back in the window when its memo
        // shows again.
        const Item next = s.text("다음 글");
        QStringList savedIDs;
        const auto failing = [&savedIDs](EditField, const Item& item, const QString& text, const QDateTime&) {
            savedIDs.append(item.id);
            Item unsaved = item;
            unsaved.text = text + QStringLiteral(" (not written)");
            return std::optional<Item>(unsaved);
        };
        window->saveField = failing;
        window->editors.value(EditField::memo)->setPlainText("또 고친 글");
        window->show(next, {memo, next});
        QCOMPARE(savedIDs, QStringList{memo.id});
        QVERIFY(!window->hasPendingEdits());
        QVERIFY(Dispatch::runLoopUntil([&] { return savedIDs.size() >= 2; }, 3));
        QCOMPARE(QSet<QString>(savedIDs.begin(), savedIDs.end()), QSet<QString>{memo.id});
        QCOMPARE(window->saveCount, 1);
        QCOMPARE(storedText(next), QStringLiteral("다음 글"));
        // Kept edits are among those a quit keeps for the next start, with the memo they belong to.
        const auto kept = window->unsavedEdits();
        QCOMPARE(kept.size(), 1);
        QCOMPARE(kept[0].item.id, memo.id);
        QVERIFY(kept[0].field == EditField::memo);
        QCOMPARE(kept[0].text, QStringLiteral("또 고친 글"));
        QVERIFY(logText().contains("detail: unsaved edit kept for " + memo.id));
        QVERIFY(!logText().contains("unsaved edit dropped"));

        window->show(STORED(memo), {memo, next});
        QCOMPARE(window->editors.value(EditField::memo)->text(), QStringLiteral("또 고친 글"));
        QVERIFY(window->hasPendingEdits());
        QCOMPARE(window->savedLabel(EditField::memo)->text(), QStringLiteral("아직 저장하지 못했어요"));
        window->saveField = real;
        QVERIFY(Dispatch::runLoopUntil([&] { return storedText(memo) == QStringLiteral("또 고친 글"); }, 3));
        QVERIFY(!window->hasPendingEdits());
    }

    // The display gone (the session ended): the edit waiting, a syllable still being composed with it, goes
    // to the store without the window being touched (no badge, the composition left to the dead input
    // method); one the store does not take stays among those kept for the next start.
    void editsAreSavedWithoutTheDisplay() {
        Stored s;
        const Item memo = s.text("원래 글");
        auto window = makeWindow();
        window->show(memo, {memo});
        auto* editor = window->editors.value(EditField::memo);
        editor->setPlainText("로그아웃 전에 쓴 글");
        editor->moveCursor(QTextCursor::End);
        editor->setMarkedText(QStringLiteral("요"));
        QVERIFY(window->isAutosavePending());
        window->saveEditsWithoutDisplay();
        QCOMPARE(storedText(memo), QStringLiteral("로그아웃 전에 쓴 글요"));
        QVERIFY(!window->hasPendingEdits());
        QVERIFY(!window->isAutosavePending());
        QVERIFY(window->unsavedEdits().isEmpty());
        QVERIFY(window->savedLabel(EditField::memo)->isHidden());
        QVERIFY(editor->hasMarkedText());

        window->saveField = [](EditField, const Item& item, const QString& text, const QDateTime&) {
            Item unsaved = item;
            unsaved.text = text + QStringLiteral(" (not written)");
            return std::optional<Item>(unsaved);
        };
        editor->setPlainText("쓰지 못한 글");
        window->saveEditsWithoutDisplay();
        QCOMPARE(storedText(memo), QStringLiteral("로그아웃 전에 쓴 글요"));
        const auto kept = window->unsavedEdits();
        QCOMPARE(kept.size(), 1);
        QCOMPARE(kept[0].item.id, memo.id);
        QCOMPARE(kept[0].text, QStringLiteral("쓰지 못한 글"));
    }

    // On a full disk an edit is not lost across a redisplay (a card attaching elsewhere reloads the views):
    // it stays in the window, which says it is not saved yet, and is saved once there is room.
    void editOnAFullDiskStaysAcrossRedisplay() {
        SmallDisk disk;
        if (!disk.mounted)
            QSKIP("a tmpfs mount needs root");
        Stored s;
        setDataDir(disk.path(QStringLiteral("data")));
        const Item memo = s.text("원래 글");
        auto window = makeWindow();
        window->show(memo, {memo});
        QVERIFY(disk.fill());
        window->editors.value(EditField::memo)->setPlainText("가득 찬 디스크에서 쓴 글");
        QVERIFY(!window->flushPendingEdits());
        QCOMPARE(storedText(memo), QStringLiteral("원래 글"));
        QCOMPARE(window->unsavedEdits().size(), 1);
        QCOMPARE(window->unsavedEdits()[0].text, QStringLiteral("가득 찬 디스크에서 쓴 글"));
        for (int round = 0; round < 2; ++round) {
            window->show(STORED(memo), {memo});
            QCOMPARE(window->editors.value(EditField::memo)->text(),
                     QStringLiteral("가득 찬 디스크에서 쓴 글"));
            QVERIFY(window->hasPendingEdits());
            QVERIFY(!window->savedLabel(EditField::memo)->isHidden());
            QCOMPARE(window->savedLabel(EditField::memo)->text(), QStringLiteral("아직 저장하지 못했어요"));
        }
        disk.free();
        QVERIFY(Dispatch::runLoopUntil([&] { return !window->hasPendingEdits(); }, 5));
        QCOMPARE(storedText(memo), QStringLiteral("가득 찬 디스크에서 쓴 글"));
        QVERIFY(window->unsavedEdits().isEmpty());
        window.reset();
    }

    // A memo removed from under the window while it is edited (a sync, the file manager, the demo's reset):
    // editing stops, the user is told, and the typed text stays in the window; in both editions.
    void goneMemoStopsEditingAndSaysSo() {
        SKIP_UNDER_THREAD_SANITIZER("runs itself as the demo edition in a child process");
        if (!isDemo()) {
            QByteArray output;
            QVERIFY2(passesAsDemo("goneMemoStopsEditingAndSaysSo", &output), output.constData());
        }
        Stored s;
        const Item memo = s.text("원래 글");
        const Item other = s.text("다른 글");
        auto window = makeWindow();
        window->show(memo, {memo, other});
        auto* editor = window->editors.value(EditField::memo);
        editor->setPlainText(QStringLiteral("새로 쓴 글"));
        QVERIFY(QDir(memo.dir).removeRecursively()); // gone as the file manager removes it
        QVERIFY(Dispatch::runLoopUntil([&] { return window->memoIsGone(); }, 3));
        QVERIFY(window->sheet);
        QCOMPARE(window->sheet->text(), QStringLiteral("이 메모는 지워져서 더 이상 저장할 수 없어요"));
        QCOMPARE(window->sheet->informativeText(),
                 QStringLiteral("쓴 글은 이 창에 남아 있어요. 필요하면 복사해 두세요."));
        QCOMPARE(buttonTitles(window->sheet), QStringList{QStringLiteral("확인")});
        QVERIFY(applicationForm(window->sheet));
        QVERIFY(
            logText().contains("detail: " + memo.id +
                               " is gone from the store; editing stopped, unsaved text kept in the window"));
        QCOMPARE(window->editors.value(EditField::memo), editor);
        QCOMPARE(editor->text(), QStringLiteral("새로 쓴 글"));
        QVERIFY(editor->isReadOnly());
        QVERIFY(!window->hasPendingEdits() && !window->isAutosavePending());
        QVERIFY(!QFileInfo::exists(memo.dir)); // nothing brought back
        // It stays with its text until the user moves on; nothing more is taken or said.
        editor->insertText(QStringLiteral(" 더"));
        QVERIFY(!window->hasPendingEdits());
        window->reloadIfShowing();
        QVERIFY(window->isOpen());
        QCOMPARE(window->current->id, memo.id);
        window->sheet->buttons().constFirst()->click();
        QVERIFY(!window->flushPendingEdits());
        QVERIFY(!window->sheet || !window->sheet->isVisible());

        // Marked removed while its editor has focus: the store's change says so at once, not a second later.
        window->show(other, {other});
        QVERIFY(!window->memoIsGone());
        editor = window->editors.value(EditField::memo);
        QVERIFY(!editor->isReadOnly());
        editor->setPlainText(QStringLiteral("다른 글 고침"));
        Store::trash(other, QDateTime::currentDateTimeUtc(), [](const QString&) { return std::nullopt; });
        window->reloadIfShowing();
        QVERIFY(window->memoIsGone());
        QVERIFY(window->sheet && window->sheet->isVisible());
        QCOMPARE(editor->text(), QStringLiteral("다른 글 고침"));
        window->sheet->buttons().constFirst()->click();

        // Typed and gone when the window moves on: what could not be saved is said too.
        const Item third = s.text("셋째 글");
        const Item fourth = s.text("넷째 글");
        window->show(third, {third, fourth});
        window->editors.value(EditField::memo)->setPlainText(QStringLiteral("셋째 고침"));
        QVERIFY(QDir(third.dir).removeRecursively());
        window->show(fourth, {fourth});
        QVERIFY(window->sheet && window->sheet->isVisible());
        QCOMPARE(window->sheet->informativeText(), QStringLiteral("마지막으로 쓴 글은 저장되지 않았어요."));
        QVERIFY(logText().contains("detail: " + third.id +
                                   " is gone from the store; editing stopped, unsaved "
                                   "text not saved"));
        QVERIFY(!window->memoIsGone());
        QVERIFY(!QFileInfo::exists(third.dir));
        window->sheet->buttons().constFirst()->click();
    }

    void reloadRespectsEditing() {
        Stored s;
        const Item memo = s.text("처음");
        auto window = makeWindow();
        window->show(memo, {memo});
        QVERIFY(QTest::qWaitForWindowActive(window->window));
        auto* editor = window->editors.value(EditField::memo);
        editor->setFocus();
        Store::editText(memo, "다른 곳에서 고침");
        window->reloadIfShowing();
        QCOMPARE(window->editors.value(EditField::memo), editor); // untouched while an editor has focus
        QCOMPARE(editor->text(), QStringLiteral("처음"));
        // Another window in front: the editor is still this window's focus, so nothing is redrawn either.
        QWidget other;
        other.resize(200, 100);
        other.show();
        QApplication::setActiveWindow(&other);
        other.setFocus();
        QVERIFY(QApplication::focusWidget() != editor);
        window->reloadIfShowing();
        QCOMPARE(window->editors.value(EditField::memo), editor);
        QCOMPARE(editor->text(), QStringLiteral("처음"));
        other.hide();
        QApplication::setActiveWindow(window->window);
        window->window->setFocus();
        window->reloadIfShowing();
        QCOMPARE(window->editors.value(EditField::memo)->text(), QStringLiteral("다른 곳에서 고침"));
        auto* fresh = window->editors.value(EditField::memo);
        window->reloadIfShowing(); // equal: nothing is rebuilt
        QCOMPARE(window->editors.value(EditField::memo), fresh);
        Store::trash(memo, QDateTime::currentDateTimeUtc(), [](const QString&) { return std::nullopt; });
        window->reloadIfShowing();
        QVERIFY(!window->isOpen());
        QVERIFY(!window->current);
    }

    void importedItemsAreReadOnly() {
        Stored s;
        const Item sticky = s.imported(ItemKind::sticky, QStringLiteral("  장보기\n우유  "));
        auto window = makeWindow();
        window->show(sticky, {sticky});
        QCOMPARE(window->window->windowTitle(), QStringLiteral("스티커 메모"));
        QCOMPARE(window->revealButton->text(), QStringLiteral("스티커 앱 열기"));
        QVERIFY(window->editors.isEmpty());
        QVERIFY(!window->readOnlyHintVisible());
        auto* body = qobject_cast<ReadOnlyTextView*>(window->memoView);
        QVERIFY(body);
        QVERIFY(body->isReadOnly());
        QCOMPARE(body->toPlainText(), QStringLiteral("장보기\n우유"));
        const int bodyTop = body->y();
        const int bodyHeight = body->height();
        body->setFocus();
        QTest::keyClick(body, Qt::Key_X);
        QVERIFY(window->readOnlyHintVisible());
        QCOMPARE(body->toPlainText(), QStringLiteral("장보기\n우유"));
        QCOMPARE(body->y(), bodyTop + 30);
        QCOMPARE(body->height(), std::max(bodyHeight - 30, 160));
        QTest::keyClick(body, Qt::Key_Backspace);
        QTest::keyClick(body, Qt::Key_A, Qt::ControlModifier); // select all is allowed
        QCOMPARE(body->textCursor().selectedText().size(), 6);
        QCOMPARE(logText().count("detail: read-only text typed into → hint shown"), 1);
        QCOMPARE(STORED(sticky).text.value_or("<none>"), QStringLiteral("  장보기\n우유  "));

        // Opening Stickies: counted, and without the application here only a beep.
        int beeps = 0;
        window->beep = [&beeps] { ++beeps; };
        window->reveal();
        QCOMPARE(window->openedStickiesCount, 1);

        // An Apple Note in a folder: folder line, edit button, hand-off through the notes source.
        const Item note =
            s.imported(ItemKind::note, QStringLiteral("회의록\n안건 정리"), QStringLiteral("업무"));
        QStringList shown;
        window->notesSource.show = [&shown](const QString& id) -> std::optional<QString> {
            shown.append(id);
            return QStringLiteral("AppleScript unavailable");
        };
        window->show(note, {note});
        QCOMPARE(window->window->windowTitle(), QStringLiteral("업무"));
        // The folder symbol before the name sits 2 points lower than a picture standing on the baseline.
        {
            QTextEdit* line = nullptr;
            for (QTextEdit* edit : window->window->findChildren<QTextEdit*>())
                if (edit->toPlainText().endsWith(QStringLiteral(" 업무")))
                    line = edit;
            QVERIFY(line);
            QTextCursor at(line->document());
            at.movePosition(QTextCursor::NextCharacter);
            const QImage icon = at.charFormat().property(DroppedPicture::pictureProperty).value<QImage>();
            QVERIFY(!icon.isNull());
            at.movePosition(QTextCursor::NextCharacter);
            const QTextCharFormat nameFormat = at.charFormat();

            QTextEdit standing;
            standing.setFrameShape(QFrame::NoFrame);
            standing.document()->setDocumentMargin(0);
            standing.resize(line->size());
            standing.document()->addResource(QTextDocument::ImageResource, QUrl(QStringLiteral("icon")),
                                             icon);
            QTextImageFormat picture;
            picture.setName(QStringLiteral("icon"));
            picture.setWidth(icon.width() / icon.devicePixelRatio());
            picture.setHeight(icon.height() / icon.devicePixelRatio());
            picture.setVerticalAlignment(QTextCharFormat::AlignBaseline);
            QTextCursor fill(standing.document());
            fill.insertImage(picture);
            fill.insertText(QStringLiteral(" 업무"), nameFormat);

            // The lowest row of the symbol's column that holds ink.
            const int columns = int(icon.width() / icon.devicePixelRatio());
            const auto inkBottom = [columns](QWidget* view) {
                const QImage shot = view->grab().toImage().convertToFormat(QImage::Format_ARGB32);
                const QRgb background = shot.pixel(shot.width() - 1, 0);
                for (int y = shot.height() - 1; y >= 0; --y)
                    for (int x = 0; x < columns; ++x)
                        if (shot.pixel(x, y) != background)
                            return y;
                return -1;
            };
            const int reference = inkBottom(standing.viewport());
            QVERIFY(reference > 0);
            QCOMPARE(inkBottom(line->viewport()), reference + 2);
        }
        QVERIFY(window->noteEditButton);
        QCOMPARE(window->noteEditButton->text(), QStringLiteral("고치기"));
        // A small button fitted to its title, whole inside the title's row.
        {
            QPushButton* edit = window->noteEditButton;
            const QRect row = edit->parentWidget()->rect();
            QVERIFY2(row.contains(edit->geometry()), qPrintable(QStringLiteral("%1,%2 %3x%4 in %5x%6")
                                                                    .arg(edit->x())
                                                                    .arg(edit->y())
                                                                    .arg(edit->width())
                                                                    .arg(edit->height())
                                                                    .arg(row.width())
                                                                    .arg(row.height())));
            QVERIFY(edit->width() <= QFontMetrics(edit->font()).horizontalAdvance(edit->text()) + 20);
            QVERIFY(edit->height() <= 20);
        }
        window->noteEditButton->click();
        QVERIFY(Dispatch::runLoopUntil([&] { return beeps == 2; }, 3));
        QCOMPARE(shown, QStringList{*note.notesId});
        QVERIFY(window->pendingNoteEdit);
        QVERIFY(logText().contains("notes: edit hand-off failed AppleScript unavailable"));
    }

    // A text from another program (a window's class or title, an imported note's or sticky's words and
    // folder) is shown without its direction controls wherever it appears, and stored as it came.
    void outsideTextsLoseDirectionControls_data() {
        QTest::addColumn<QString>("from"); // app, title, sticky, note, folder
        QTest::addColumn<QString>("place");
        QTest::newRow("window class in the list row") << "app"
                                                      << "list row";
        QTest::newRow("window class in the detail header") << "app"
                                                           << "detail header";
        QTest::newRow("window class in the context section") << "app"
                                                             << "context section";
        QTest::newRow("window title in the context section") << "title"
                                                             << "context section";
        QTest::newRow("window class on an answer's card") << "app"
                                                          << "answer card";
        QTest::newRow("sticky's words in the detail window") << "sticky"
                                                             << "detail body";
        QTest::newRow("note's words in the detail window") << "note"
                                                           << "detail body";
        QTest::newRow("sticky's first line on an answer's card") << "sticky"
                                                                 << "answer card";
        QTest::newRow("note's folder in the list row") << "folder"
                                                       << "list row";
        QTest::newRow("note's folder on an answer's card") << "folder"
                                                           << "answer card";
    }
    void outsideTextsLoseDirectionControls() {
        QFETCH(QString, from);
        QFETCH(QString, place);
        const QString hostile = QString::fromUtf16(u"Hostile\u202eClass\u2066");
        Stored s;
        Item item;
        if (from == "app" || from == "title") {
            item = s.text(QStringLiteral("회의 메모"), QDateTime::currentDateTimeUtc(), false,
                          from == "app" ? hostile : QStringLiteral("Safari"));
            if (from == "title")
                item.source.title = hostile;
            item = s.save(item);
        } else if (from == "folder") {
            item = s.imported(ItemKind::note, QStringLiteral("회의록\n안건"), hostile);
        } else {
            item = s.imported(from == "note" ? ItemKind::note : ItemKind::sticky, hostile + "\n둘째 줄");
        }
        QString shown;
        if (place == "list row") {
            ItemCell cell;
            cell.fill(item, true);
            shown = cell.meta->plainText();
        } else if (place == "answer card") {
            const AskCard card(item, 1, QDateTime::currentDateTimeUtc());
            shown = card.titleLabel()->text() + "\n" + card.metaLabel()->text();
        } else {
            auto window = makeWindow();
            window->show(item, {item});
            if (place == "detail header")
                shown = window->headerMeta->text();
            else if (place == "context section")
                shown = window->sourceView->toPlainText();
            else
                shown = window->memoView->toPlainText();
        }
        QVERIFY2(shown.contains(QStringLiteral("HostileClass")), qPrintable(shown));
        QCOMPARE(shown, shownText(shown));
        const Item stored = STORED(item);
        const QString kept = from == "app"      ? stored.source.app.value_or(QString())
                             : from == "title"  ? stored.source.title.value_or(QString())
                             : from == "folder" ? stored.folder.value_or(QString())
                                                : stored.text.value_or(QString()).section('\n', 0, 0);
        QCOMPARE(kept, hostile);
    }

    // At the smallest window size, beside a picture, the read-only notice and its button are seen whole in
    // either language: the notice wraps where the row is too narrow for both.
    void readOnlyNoticeFitsAtTheSmallestSize_data() {
        QTest::addColumn<bool>("korean");
        QTest::addColumn<int>("kind");
        QTest::newRow("sticky, English") << false << int(ItemKind::sticky);
        QTest::newRow("note, English") << false << int(ItemKind::note);
        QTest::newRow("sticky, Korean") << true << int(ItemKind::sticky);
    }
    void readOnlyNoticeFitsAtTheSmallestSize() {
        QFETCH(bool, korean);
        QFETCH(int, kind);
        setIsKorean(korean);
        Stored s;
        Item item = s.imported(ItemKind(kind), QStringLiteral("장보기\n우유"), QStringLiteral("업무"));
        const QString shot = s.store.path("sticky.png");
        QVERIFY(sampleShot(1440, 900, QColor(200, 160, 60)).save(shot));
        QVERIFY(Store::attachPhoto(item, shot));
        item = s.save(item);
        auto window = makeWindow();
        window->build();
        window->window->resize(DetailWindow::minimumSize);
        window->prepare(item, {item});
        window->showReadOnlyHint();
        QWidget* hint = window->readOnlyHintView();
        QVERIFY(hint && !hint->isHidden());
        auto* notice = hint->findChild<QLabel*>();
        auto* button = hint->findChild<QPushButton*>();
        QVERIFY(notice && button);
        const QString where = notice->text() + " " + QString::number(notice->geometry().right()) + ", [" +
                              button->text() + "] " + QString::number(button->geometry().left()) + "–" +
                              QString::number(button->geometry().right()) + " in " +
                              QString::number(hint->width());
        QVERIFY2(hint->rect().contains(button->geometry()), qPrintable(where));
        QVERIFY2(button->width() >= button->sizeHint().width(), qPrintable(where));
        QVERIFY2(hint->rect().contains(notice->geometry()), qPrintable(where));
        QVERIFY2(notice->geometry().right() < button->geometry().left(), qPrintable(where));
        QVERIFY2(notice->height() >= notice->heightForWidth(notice->width()), qPrintable(where));
        // The memo's body starts below the notice, whatever its height.
        QVERIFY(window->memoView->y() >= hint->geometry().bottom());
    }

    void longImportedBodyOpensAtItsTop() {
        Stored s;
        QStringList lines;
        for (int i = 1; i <= 300; ++i)
            lines << QStringLiteral("줄 %1").arg(i);
        const Item sticky = s.imported(ItemKind::sticky, lines.join('\n'));
        auto window = makeWindow();
        window->show(sticky, {sticky});
        Dispatch::runLoopFor(0.05);
        auto* body = qobject_cast<ReadOnlyTextView*>(window->memoView);
        QVERIFY(body);
        QVERIFY(body->verticalScrollBar()->maximum() > 0);
        QCOMPARE(body->verticalScrollBar()->value(), 0);
        QCOMPARE(body->textCursor().position(), 0);
    }

    // One line of a megabyte opens, memo and sticky alike, also with no place to break it, and the text is
    // there whole. Such a line took minutes to lay out; how long it takes now is measured by bench_caret.
    void oneMegabyteLineOpensAtOnce_data() {
        QTest::addColumn<QString>("unit");
        QTest::addColumn<bool>("sticky");
        QTest::newRow("memo, no place to break") << "x" << false;
        QTest::newRow("memo, Korean words") << "가나다라마바사아자차 " << false;
        QTest::newRow("sticky, no place to break") << "가" << true;
    }
    void oneMegabyteLineOpensAtOnce() {
        QFETCH(QString, unit);
        QFETCH(bool, sticky);
        Stored s;
        const QString line = unit.repeated(int(1000000 / unit.toUtf8().size())) + "끝";
        const Item memo = sticky ? s.imported(ItemKind::sticky, line) : s.text(line);
        auto window = makeWindow();
        const qsizetype before = logText().size();
        window->show(memo, {memo});
        const QRegularExpression timing(QStringLiteral("timing: detail display (\\d+)ms"));
        const auto shown = timing.match(logText().mid(before));
        QVERIFY(shown.hasMatch());
        qInfo("%s", qPrintable(shown.captured(0)));
        QVERIFY(window->memoView);
        QCOMPARE(window->memoView->toPlainText(), line);
        QCOMPARE(storedText(memo), line);
    }

    // Typing into a memo of one very long paragraph lays the column out once, beside the scroller where it
    // ends up, and the editor's text is laid out at the editor's own width, as tall as the editor; its long
    // paragraph keeps its layout's data, so the caret's blink does not lay it out again. Also for a window
    // narrow enough that the scroller changes the column's width.
    void typingIntoLongParagraphKeepsItsLayout_data() {
        QTest::addColumn<int>("windowWidth");
        QTest::newRow("wide") << 1100;
        QTest::newRow("narrow") << 420;
    }
    void typingIntoLongParagraphKeepsItsLayout() {
        QFETCH(int, windowWidth);
        Stored s;
        const QString line = QStringLiteral("가나다라마바사 words ").repeated(2000);
        const Item memo = s.text(line);
        auto window = makeWindow();
        window->show(memo, {memo});
        window->window->resize(windowWidth, 720);
        auto* editor = window->editors.value(EditField::memo);
        QVERIFY(editor);
        editor->setFocus();
        editor->moveCursor(QTextCursor::End);
        QTest::keyClicks(editor, QStringLiteral("ok"));
        QCOMPARE(editor->text(), line + "ok");
        QVERIFY(window->hasPendingEdits());
        QWidget* content = window->contentView();
        const QSize room = window->scrollView()->maximumViewportSize();
        const int scroller = window->scrollView()->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr,
                                                                        window->scrollView());
        QCOMPARE(content->width(), room.width() - scroller);
        QCOMPARE(content->height(), int(std::ceil(window->contentHeight())));
        QCOMPARE(editor->lineWrapColumnOrWidth(), editor->width());
        QCOMPARE(editor->height(), int(std::ceil(editor->document()->size().height())) + 2);
        QVERIFY(editor->document()->firstBlock().layout()->cacheEnabled());
    }

    // A picture that is not a regular file (a FIFO waits for a writer for good) is not shown, and the rest
    // of the memo is.
    void pictureThatIsNoFileIsPassedOver() {
        Stored s;
        const Item memo =
            s.text(QStringLiteral("사진 자리에 다른 것"), QDateTime::currentDateTimeUtc(), true);
        QVERIFY(QFile::remove(*memo.photoURL()));
        QVERIFY(plantNonFile(*memo.photoURL(), "fifo"));
        auto window = makeWindow();
        window->show(memo, {memo});
        QVERIFY(!window->hasPhotoLayout);
        QCOMPARE(window->memoView->toPlainText(), QStringLiteral("사진 자리에 다른 것"));
        QVERIFY2(logText().contains("detail: picture not shown for " + memo.id + ": not a regular file"),
                 qPrintable(logText().right(500)));
    }

    void notesScriptQuoting() {
        QCOMPARE(NotesHandOff::showScript(QStringLiteral("a\"b\\c")),
                 QStringLiteral("tell application id \"com.apple.Notes\"\n  show note id \"a\\\"b\\\\c\"\n"
                                "  activate\nend tell"));
        // On this desktop there is no script runner: the show fails cleanly.
        const NotesHandOff scripted = NotesHandOff::scripted();
        QVERIFY(scripted.show(QStringLiteral("x-coredata://1")).has_value());
    }

    void noteRefreshAfterHandOff() {
        Stored s;
        const Item note = s.imported(ItemKind::note, QStringLiteral("회의록"), QStringLiteral("업무"));
        Store::loadAll(); // the index is built, as in the running application
        auto window = makeWindow();
        QDateTime clock = QDateTime::currentDateTimeUtc();
        window->now = [&clock] { return clock; };
        Item edited = note;
        edited.text = QStringLiteral("회의록\n고친 줄");
        int refreshes = 0;
        window->notesSource.show = [](const QString&) { return std::nullopt; };
        window->notesSource.refresh = [&refreshes, edited](const QString&) {
            ++refreshes;
            return NoteRefresh{NoteRefresh::Kind::updated, Store::writeMeta(edited).item, {}};
        };
        int changed = 0;
        window->onChanged = [&changed](const Item&) { ++changed; };
        window->show(note, {note});
        // The window is key before the hand-off, as when its button was clicked: on a loaded machine its
        // activation could otherwise come late, as a second reason to read the note back.
        QVERIFY(QTest::qWaitForWindowActive(window->window));
        window->editNoteInNotes();
        clock = clock.addSecs(10);
        window->refreshPendingNoteIfNeeded("app active");
        window->refreshPendingNoteIfNeeded("detail key"); // the first is still running
        QVERIFY(Dispatch::runLoopUntil([&] { return changed == 1; }, 3));
        QCOMPARE(refreshes, 1);
        QCOMPARE(window->memoView->toPlainText(), QStringLiteral("회의록\n고친 줄"));
        clock = clock.addSecs(900);
        window->refreshPendingNoteIfNeeded("app active");
        QVERIFY(!window->pendingNoteEdit);
        Dispatch::runLoopFor(0.1);
        QCOMPARE(refreshes, 1);
    }

    void pinAndPlayback() {
        Stored s;
        const Item voice = s.voice(QStringLiteral("받아쓴 글"));
        auto window = makeWindow();
        window->show(voice, {voice});
        auto* player = static_cast<FakePlayer*>(window->audioPlayer());
        QVERIFY(player);
        QTest::keyClick(window->window, Qt::Key_Space);
        QVERIFY(window->isPlaying());
        player->setCurrentTime(4.9);
        QVERIFY(Dispatch::runLoopUntil([&] { return window->clockView()->text() == "0:04 / 0:05"; }, 2));
        // Pinning during playback keeps playing.
        window->togglePin();
        QVERIFY(STORED(voice).isPinned());
        QCOMPARE(window->pinButton->text(), QStringLiteral("고정 풀기"));
        QCOMPARE(window->audioPlayer(), player);
        QVERIFY(window->isPlaying());
        QVERIFY(window->playButtonView()->playing());
        player->finish();
        QCOMPARE(window->clockView()->text(), QStringLiteral("0:00 / 0:05"));
        QVERIFY(!window->playButtonView()->playing());
        // Any move of the slider by the user moves the position, not only a drag of its knob.
        window->sliderView()->triggerAction(QAbstractSlider::SliderPageStepAdd);
        QVERIFY(window->sliderView()->value() > 0);
        QCOMPARE(player->currentTime(), window->sliderView()->value() / 1000.0);
        player->setCurrentTime(0);
        // The pin button's key equivalent is the upper-case "P" with Command: Command-Shift-P.
        QCOMPARE(window->pinButton->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_P));
        window->togglePin();
        const Item unpinned = STORED(voice);
        QVERIFY(!unpinned.pinned && !unpinned.pinnedAt);
        QVERIFY(logText().contains("detail: unpinned " + voice.id));
        // Showing another memo stops playback and lets the player go.
        window->togglePlay();
        std::optional<bool> playingWhenGone;
        player->onGone = [&playingWhenGone](bool playing) { playingWhenGone = playing; };
        const Item other = s.text("다른 메모");
        window->show(other, {other});
        QCOMPARE(playingWhenGone, std::optional<bool>(false));
        QVERIFY(!window->audioPlayer());
    }

    // On Debian's sound server, heard on its output's monitor: the recording is heard whole each time it is
    // played from its start, also after it has played to its end; after a pause it goes on from there.
    void voiceMemoIsHeardEachTimeItIsPlayed() {
        SKIP_UNDER_THREAD_SANITIZER("starts Debian's sound server and parec, programs of their own");
        QTemporaryDir folder;
        Speakers speakers(folder.path());
        QVERIFY2(speakers.error.isEmpty(), qPrintable(speakers.error));
        // Seconds of tone among the samples from `from` to `to`, in 50 ms pieces; a busy machine may drop a
        // few, a silent play has none.
        const auto toneSeconds = [&](qsizetype from, qsizetype to) {
            constexpr qsizetype piece = Speakers::rate / 20;
            double seconds = 0;
            for (qsizetype at = from; at + piece <= to; at += piece)
                if (speakers.loudness(at, piece) > 500)
                    seconds += 0.05;
            return seconds;
        };

        Stored s;
        const Item voice = s.voice(QStringLiteral("받아쓴 글"));
        QVERIFY(writeTones(voice.dir + "/" + ItemFile::voice, 3.0, {{0, 3.0, 440}}));
        auto window = makeWindow();
        window->makePlayer = [](const QString& path) { return AudioPlayers::open(path); };
        window->show(voice, {voice});
        QVERIFY(window->audioPlayer());
        QVERIFY(speakers.quietAgain());
        for (int play = 1; play <= 4; ++play) {
            const qsizetype from = speakers.listened();
            QTest::keyClick(window->window, Qt::Key_Space);
            QVERIFY(window->isPlaying());
            QVERIFY(Dispatch::runLoopUntil([&] { return !window->isPlaying(); }, 20));
            QCOMPARE(window->clockView()->text(), QStringLiteral("0:00 / 0:03"));
            QVERIFY(speakers.quietAgain());
            const double seconds = toneSeconds(from, speakers.listened());
            QVERIFY2(seconds >= 2.7 && seconds < 3.5,
                     qPrintable(QString("play %1: %2 s").arg(play).arg(seconds)));
        }

        // A pause, then the rest.
        qsizetype from = speakers.listened();
        QTest::keyClick(window->window, Qt::Key_Space);
        QVERIFY(Dispatch::runLoopUntil([&] { return window->audioPlayer()->currentTime() >= 1.0; }, 20));
        QTest::keyClick(window->window, Qt::Key_Space);
        QVERIFY(!window->isPlaying());
        const double pausedAt = window->audioPlayer()->currentTime();
        QVERIFY(speakers.quietAgain());
        const double before = toneSeconds(from, speakers.listened());
        from = speakers.listened();
        QTest::keyClick(window->window, Qt::Key_Space);
        QVERIFY(Dispatch::runLoopUntil([&] { return !window->isPlaying(); }, 20));
        QVERIFY(speakers.quietAgain());
        const double after = toneSeconds(from, speakers.listened());
        QVERIFY2(std::abs(before - pausedAt) < 0.5 && std::abs(after - (3 - pausedAt)) < 0.5,
                 qPrintable(QString("paused at %1: %2 s, then %3 s").arg(pausedAt).arg(before).arg(after)));
    }

    // Without a sound server a play ends as at the end of the recording, with one line, and the next play
    // looks for the server again.
    void playWithoutSoundServerEnds() {
        QTemporaryDir folder;
        const QByteArray before = qgetenv("PULSE_SERVER");
        qputenv("PULSE_SERVER", ("unix:" + folder.filePath(QStringLiteral("no-server"))).toUtf8());
        const auto restore = qScopeGuard([&before] {
            if (before.isNull())
                qunsetenv("PULSE_SERVER");
            else
                qputenv("PULSE_SERVER", before);
        });
        Stored s;
        Item voice = s.voice(QStringLiteral("받아쓴 글"));
        QVERIFY(writeTones(voice.dir + "/" + ItemFile::voice, 2.0, {{0, 0.5, 440}}));
        // The stored length is the recording's: the clock shows it from the start, whenever the measured one
        // comes.
        voice.voiceSeconds = 2.0;
        voice = s.save(voice);
        auto window = makeWindow();
        window->makePlayer = [](const QString& path) { return AudioPlayers::open(path); };
        window->show(voice, {voice});
        QVERIFY(window->audioPlayer());
        const QString line = QStringLiteral("detail: playback ended: the sound server went away");
        const qsizetype earlier = logText().count(line);
        for (int play = 1; play <= 2; ++play) {
            window->sliderView()->setValue(500);
            QTest::keyClick(window->window, Qt::Key_Space);
            QVERIFY(Dispatch::runLoopUntil([&] { return !window->isPlaying(); }, 10));
            QCOMPARE(window->clockView()->text(), QStringLiteral("0:00 / 0:02"));
            QVERIFY(!window->playButtonView()->playing());
            QVERIFY(Dispatch::runLoopUntil([&] { return logText().count(line) == earlier + play; }, 5));
        }
        // One line for each play, no more.
        Dispatch::runLoopFor(0.3);
        QCOMPARE(logText().count(line), earlier + 2);
    }

    // A recording of eight short beeps, each of its own pitch, one every 0.4 s from 0.00 s: every play is
    // heard from the beep where it starts, and every beep after it is heard, whatever came before the play.
    void everyPlayIsHeardFromItsFirstMoment() {
        SKIP_UNDER_THREAD_SANITIZER("starts Debian's sound server and parec, programs of their own");
        QTemporaryDir folder;
        Speakers speakers(folder.path());
        QVERIFY2(speakers.error.isEmpty(), qPrintable(speakers.error));
        constexpr int beeps = 8;
        std::vector<Tone> tones;
        for (int i = 0; i < beeps; ++i)
            tones.push_back({0.4 * i, 0.1, 500.0 + 200 * i});
        const auto heardBeeps = [&](qsizetype from) { return speakers.beeps(from, tones); };
        const auto fromBeep = [&](int first) {
            QList<int> expected;
            for (int i = first; i < beeps; ++i)
                expected.append(i);
            return expected;
        };
        const auto text = [](const QList<int>& list) {
            QStringList parts;
            for (int i : list)
                parts.append(QString::number(i));
            return "[" + parts.join(' ') + "]";
        };

        Stored s;
        const Item voice = s.voice(QStringLiteral("삐 소리"));
        const Item other = s.text(QStringLiteral("다른 메모"));
        QVERIFY(writeTones(voice.dir + "/" + ItemFile::voice, 3.2, tones));
        auto window = makeWindow();
        window->makePlayer = [](const QString& path) { return AudioPlayers::open(path); };
        window->show(voice, {voice, other});
        QVERIFY(window->audioPlayer());
        // The length comes once the file is open, in the background.
        QVERIFY(Dispatch::runLoopUntil([&] { return std::abs(window->sliderView()->maximum() - 3200) < 100; },
                                       10));
        QVERIFY(speakers.quietAgain());

        // One play with Space to its end, from where it was put; the beeps it was heard with.
        const auto playToEnd = [&](QList<int>* heard) {
            const qsizetype from = speakers.listened();
            QTest::keyClick(window->window, Qt::Key_Space);
            if (!window->isPlaying())
                return false;
            if (!Dispatch::runLoopUntil([&] { return !window->isPlaying(); }, 20))
                return false;
            if (window->clockView()->text() != QStringLiteral("0:00 / 0:03") || !speakers.quietAgain())
                return false;
            *heard = heardBeeps(from);
            return true;
        };
        QStringList faults;
        const auto expect = [&](const QString& play, const QList<int>& heard, const QList<int>& expected) {
            if (heard != expected)
                faults.append(play + ": heard " + text(heard) + ", not " + text(expected));
        };
        QList<int> heard;
        for (int play = 1; play <= 4; ++play) {
            QVERIFY(playToEnd(&heard));
            expect(QString("play %1").arg(play), heard, fromBeep(0));
        }

        // A pause: the two parts hold every beep once (a beep the pause cut in two is heard in both).
        {
            const qsizetype from = speakers.listened();
            QTest::keyClick(window->window, Qt::Key_Space);
            QVERIFY(Dispatch::runLoopUntil([&] { return window->audioPlayer()->currentTime() >= 1.0; }, 20));
            QTest::keyClick(window->window, Qt::Key_Space);
            QVERIFY(!window->isPlaying());
            QVERIFY(speakers.quietAgain());
            QList<int> both = heardBeeps(from);
            const QList<int> first = both;
            QVERIFY(playToEnd(&heard));
            for (int i : heard)
                if (both.isEmpty() || both.last() != i)
                    both.append(i);
            if (first.isEmpty() || heard.isEmpty())
                faults.append("pause: heard " + text(first) + " and " + text(heard));
            expect("pause: heard " + text(first) + " and " + text(heard) + ", together", both, fromBeep(0));
        }

        // The slider put at 1.4 s before the first play of a memo just shown (between beeps 3 and 4).
        window->show(other, {voice, other});
        window->show(voice, {voice, other});
        window->sliderView()->setValue(1400);
        QCOMPARE(window->audioPlayer()->currentTime(), 1.4);
        QVERIFY(playToEnd(&heard));
        expect("slider before the first play", heard, fromBeep(4));

        // The slider put at 1.9 s after the end (between beeps 4 and 5).
        window->sliderView()->setValue(1900);
        QVERIFY(playToEnd(&heard));
        expect("slider after the end", heard, fromBeep(5));
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join("; ")));

        // The sound server goes during a play: the play ends as at the end of the recording, with one line.
        const QString line = QStringLiteral("detail: playback ended: the sound server went away");
        const qsizetype earlier = logText().count(line);
        QTest::keyClick(window->window, Qt::Key_Space);
        QVERIFY(Dispatch::runLoopUntil([&] { return window->audioPlayer()->currentTime() >= 0.5; }, 20));
        speakers.server.stop();
        QVERIFY(Dispatch::runLoopUntil([&] { return !window->isPlaying(); }, 20));
        QCOMPARE(window->clockView()->text(), QStringLiteral("0:00 / 0:03"));
        QVERIFY(!window->playButtonView()->playing());
        QVERIFY(Dispatch::runLoopUntil([&] { return logText().count(line) > earlier; }, 5));
        Dispatch::runLoopFor(0.2);
        QCOMPARE(logText().count(line), earlier + 1);
    }

    // An hour-long recording plays at once, from its start and from a place near its end, while what the
    // player holds of it decoded stays a few seconds' worth.
    void hourLongRecordingPlaysFromAnyPlace() {
        SKIP_UNDER_THREAD_SANITIZER("starts Debian's sound server and parec, programs of their own");
        QTemporaryDir folder;
        Speakers speakers(folder.path());
        QVERIFY2(speakers.error.isEmpty(), qPrintable(speakers.error));
        std::vector<Tone> tones;
        for (int i = 0; i < 4; ++i)
            tones.push_back({0.1 + 0.4 * i, 0.1, 500.0 + 200 * i});
        for (int i = 4; i < 8; ++i)
            tones.push_back({3540.1 + 0.4 * (i - 4), 0.1, 500.0 + 200 * i});
        Stored s;
        Item voice = s.voice(QStringLiteral("한 시간"));
        voice.voiceSeconds.reset();
        voice = s.save(voice);
        const QString path = voice.dir + "/" + ItemFile::voice;
        QVERIFY(writeTones(path, 3600, tones, {8000, 12000}));

        // What the player holds decoded, through a play and a seek to near the end.
        {
            AudioPlayback playback(path);
            playback.play();
            QVERIFY(Dispatch::runLoopUntil([&] { return playback.position() >= 0.5; }, 20));
            QVERIFY(std::abs(playback.length() - 3600) < 1);
            playback.setPosition(3540);
            QVERIFY(Dispatch::runLoopUntil([&] { return playback.position() >= 3540.5; }, 20));
            const qint64 bound =
                qint64((AudioPlayback::aheadSeconds + AudioPlayback::behindSeconds + 1) * 8000);
            QVERIFY2(playback.heldSamples() <= bound, qPrintable(QString::number(playback.heldSamples())));
            playback.pause();
        }
        QVERIFY(speakers.quietAgain());

        auto window = makeWindow();
        window->makePlayer = [](const QString& file) { return AudioPlayers::open(file); };
        window->show(voice, {voice});
        QVERIFY(Dispatch::runLoopUntil([&] { return window->clockView()->text() == "0:00 / 60:00"; }, 20));
        // Plays until `count` tones are heard, then pauses; the tones heard.
        const auto playFor = [&](int count) {
            const qsizetype from = speakers.listened();
            QTest::keyClick(window->window, Qt::Key_Space);
            Dispatch::runLoopUntil([&] { return speakers.beeps(from, tones).size() >= count; }, 20);
            QTest::keyClick(window->window, Qt::Key_Space);
            speakers.quietAgain();
            return speakers.beeps(from, tones);
        };
        QCOMPARE(playFor(4), QList<int>({0, 1, 2, 3}));
        window->sliderView()->setValue(3540 * 1000);
        QCOMPARE(playFor(4), QList<int>({4, 5, 6, 7}));
        QVERIFY(window->audioPlayer()->currentTime() > 3541);
    }

    // A click on the slider's track puts the knob where it was clicked and the play goes on from there, while
    // paused and while playing; the position timer leaves a held knob alone.
    void sliderClickPlaysFromThere() {
        SKIP_UNDER_THREAD_SANITIZER("starts Debian's sound server and parec, programs of their own");
        QTemporaryDir folder;
        Speakers speakers(folder.path());
        QVERIFY2(speakers.error.isEmpty(), qPrintable(speakers.error));
        // One tone a second, each of its own pitch, a little after each whole second.
        std::vector<Tone> tones;
        for (int i = 0; i < 10; ++i)
            tones.push_back({i + 0.15, 0.12, 500.0 + 150 * i});
        Stored s;
        const Item voice = s.voice(QStringLiteral("열 초"));
        QVERIFY(writeTones(voice.dir + "/" + ItemFile::voice, 10, tones));
        auto window = makeWindow();
        window->makePlayer = [](const QString& path) { return AudioPlayers::open(path); };
        window->show(voice, {voice});
        QVERIFY(Dispatch::runLoopUntil([&] { return window->clockView()->text() == "0:00 / 0:10"; }, 20));
        QVERIFY(speakers.quietAgain());
        QSlider* slider = window->sliderView();
        // The point of the track that stands for 80 % of the recording.
        const auto at80 = [slider] {
            QStyleOptionSlider option;
            option.initFrom(slider);
            option.orientation = slider->orientation();
            option.minimum = slider->minimum();
            option.maximum = slider->maximum();
            option.sliderPosition = option.sliderValue = slider->value();
            const QRect groove =
                slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderGroove, slider);
            const QRect knob =
                slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
            return QPoint(groove.x() + knob.width() / 2 + int(0.8 * (groove.width() - knob.width())),
                          slider->height() / 2);
        };

        // Paused: the click moves the knob; Space plays from there.
        QTest::mouseClick(slider, Qt::LeftButton, {}, at80());
        QVERIFY2(std::abs(slider->value() - 0.8 * slider->maximum()) < 0.02 * slider->maximum(),
                 qPrintable(QString::number(slider->value())));
        QVERIFY(std::abs(window->audioPlayer()->currentTime() * 1000 - slider->value()) < 50);
        qsizetype from = speakers.listened();
        QTest::keyClick(window->window, Qt::Key_Space);
        QVERIFY(Dispatch::runLoopUntil([&] { return !window->isPlaying(); }, 20));
        QVERIFY(speakers.quietAgain());
        QCOMPARE(speakers.beeps(from, tones), QList<int>({8, 9}));

        // Playing: from the first tone on, a click at 80 % goes on from there; the knob is not taken back
        // while it is held.
        QTest::keyClick(window->window, Qt::Key_Space);
        from = speakers.listened();
        QVERIFY(Dispatch::runLoopUntil([&] { return speakers.beeps(from, tones).size() >= 1; }, 20));
        QTest::mousePress(slider, Qt::LeftButton, {}, at80());
        const int held = slider->value();
        QVERIFY(std::abs(held - 0.8 * slider->maximum()) < 0.02 * slider->maximum());
        Dispatch::runLoopUntil([&] { return window->audioPlayer()->currentTime() >= held / 1000.0 + 0.3; },
                               20);
        QCOMPARE(slider->value(), held);
        QTest::mouseRelease(slider, Qt::LeftButton, {}, at80());
        QVERIFY(Dispatch::runLoopUntil([&] { return !window->isPlaying(); }, 20));
        QVERIFY(speakers.quietAgain());
        QList<int> heard = speakers.beeps(from, tones);
        // The tones before the click are those from the start (the first one or two); then 8 and 9.
        QVERIFY2(heard.size() >= 3 && heard.mid(heard.size() - 2) == QList<int>({8, 9}) &&
                     heard.mid(0, heard.size() - 2) == QList<int>({0, 1}).mid(0, heard.size() - 2),
                 qPrintable(beepText(heard)));
    }

    // A recording that is empty, cut short, no audio, or a FIFO in its place: each display logs once why,
    // the row has no player, Space and the button do nothing; the next display tries again.
    void unplayableRecordingIsLogged_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("empty") << "empty";
        QTest::newRow("cut short") << "cut";
        QTest::newRow("not audio") << "text";
        QTest::newRow("fifo") << "fifo";
    }
    void unplayableRecordingIsLogged() {
        QFETCH(QString, kind);
        Stored s;
        Item voice = s.voice(QStringLiteral("받아쓴 글"));
        voice.voiceSeconds.reset();
        voice = s.save(voice);
        const QString path = voice.dir + "/" + ItemFile::voice;
        QFile::remove(path);
        if (kind == "empty") {
            writeBytes(path, QByteArray());
        } else if (kind == "cut") {
            QVERIFY(writeTones(path, 5, {{0, 5, 440}}));
            QFile file(path);
            QVERIFY(file.resize(file.size() / 2));
        } else if (kind == "text") {
            writeBytes(path, "not really audio");
        } else {
            QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
        }
        auto window = makeWindow();
        window->makePlayer = [](const QString& file) { return AudioPlayers::open(file); };
        const QString line = QStringLiteral("detail: recording not decoded: ");
        const qsizetype earlier = logText().count(line);
        for (int display = 1; display <= 2; ++display) {
            window->show(voice, {voice});
            QVERIFY(window->playButtonView());
            QVERIFY(Dispatch::runLoopUntil([&] { return logText().count(line) >= earlier + display; }, 20));
            QVERIFY(Dispatch::runLoopUntil([&] { return !window->audioPlayer(); }, 5));
            QCOMPARE(logText().count(line), earlier + display);
            QTest::keyClick(window->window, Qt::Key_Space);
            window->playButtonView()->click();
            QVERIFY(!window->isPlaying());
            QVERIFY(!window->playButtonView()->playing());
            QCOMPARE(window->clockView()->text(), QStringLiteral("0:00 / 0:00"));
        }
    }

    void deleteMovesToANeighbour() {
        Stored s;
        const Item a = s.text("A", kst(2026, 10, 14, 9, 0));
        const Item b = s.text("B", kst(2026, 10, 14, 8, 0));
        const Item c = s.text("C", kst(2026, 10, 14, 7, 0));
        auto window = makeWindow();
        QStringList moved;
        window->trashMover = [&moved](const QString& dir) -> std::optional<QString> {
            moved.append(dir);
            return std::nullopt;
        };
        QStringList trashed;
        window->onTrashed = [&trashed](const Item& item) { trashed.append(item.id); };
        window->show(b, {a, b, c});
        // Unsaved text is dropped with the memo.
        window->editors.value(EditField::memo)->setPlainText("지워질 글");
        window->askDelete();
        QVERIFY(window->sheet);
        QCOMPARE(window->sheet->text(), QStringLiteral("이 오발린을 지울까요?"));
        QCOMPARE(window->sheet->informativeText(), QStringLiteral("휴지통으로 옮겨져서 되살릴 수 있어요."));
        QVERIFY(applicationForm(window->sheet));
        QCOMPARE(buttonTitles(window->sheet), (QStringList{"지우기", "취소"}));
        QCOMPARE(window->sheet->defaultButton()->text(), QStringLiteral("취소"));
        ::render(window->sheet, "detail-delete-alert");
        QTest::keyClick(window->sheet, Qt::Key_Escape);
        QVERIFY(Dispatch::runLoopUntil([&] { return !window->sheet || !window->sheet->isVisible(); }, 2));
        QCOMPARE(window->current->id, b.id);
        window->askDelete();
        for (QAbstractButton* button : window->sheet->buttons())
            if (button->text() == QStringLiteral("지우기"))
                button->click();
        QCOMPARE(window->current->id, c.id); // the next one first
        QCOMPARE(trashed, QStringList{b.id});
        QCOMPARE(moved.size(), 1);
        QVERIFY(STORED(b).removedAt);
        QCOMPARE(STORED(b).text.value_or(""), QStringLiteral("B"));
        window->deleteCurrent(); // the last of the list: the one before it
        QCOMPARE(window->current->id, a.id);
        window->deleteCurrent(); // the only one left: the window closes
        QVERIFY(!window->current);
        QVERIFY(!window->isOpen());
        QCOMPARE(trashed, (QStringList{b.id, c.id, a.id}));
    }

    // The demo edition's two alerts, in the application's alert form, with the OK button in the interface
    // language.
    void demoAlertsSpeakTheInterfaceLanguage() {
        SKIP_UNDER_THREAD_SANITIZER("runs itself as the demo edition in a child process");
        if (!isDemo()) {
            QByteArray output;
            QVERIFY2(passesAsDemo("demoAlertsSpeakTheInterfaceLanguage", &output), output.constData());
            return;
        }
        Stored s;
        const Item note = s.imported(ItemKind::note, QStringLiteral("회의록"));
        const Item sticky = s.imported(ItemKind::sticky, QStringLiteral("전화할 곳"));
        struct Case {
            bool korean;
            const Item& item;
            const char* text;
            const char* ok;
        };
        for (const Case& c : {Case{true, note, "데모에서는 애플 메모를 열지 않아요", "확인"},
                              Case{false, note, "The demo doesn't open Apple Notes", "OK"},
                              Case{true, sticky, "데모에서는 스티커 앱을 열지 않아요", "확인"},
                              Case{false, sticky, "The demo doesn't open Stickies", "OK"}}) {
            setIsKorean(c.korean);
            auto window = makeWindow();
            window->show(c.item, {c.item});
            if (c.item.isNote())
                window->editNoteInNotes();
            else
                window->openStickies();
            QVERIFY(window->sheet);
            QCOMPARE(window->sheet->text(), QString::fromUtf8(c.text));
            QCOMPARE(buttonTitles(window->sheet), QStringList{QString::fromUtf8(c.ok)});
            QVERIFY(applicationForm(window->sheet));
            ::render(window->sheet, QStringLiteral("detail-demo-alert-") + (c.korean ? "ko-" : "en-") +
                                        (c.item.isNote() ? "notes" : "stickies"));
            window->sheet->buttons().constFirst()->click();
        }
    }

    void showListAndOriginal() {
        Stored s;
        const Item memo = s.text("목록으로", QDateTime::currentDateTimeUtc(), true);
        auto window = makeWindow();
        QStringList opened;
        window->openFile = [&opened](const QString& path) {
            opened.append(path);
            return true;
        };
        std::optional<Item> listed;
        window->onShowList = [&listed](const Item& item) { listed = item; };
        window->show(memo, {memo});
        window->openOriginal(); // the original screenshot still exists
        QCOMPARE(opened.last(), *memo.photoOriginalPath);
        QFile::remove(*memo.photoOriginalPath);
        window->openOriginal();
        QCOMPARE(opened.last(), *memo.photoURL());
        // An original path that names something other than a picture is not handed on.
        Item odd = memo;
        odd.photoOriginalPath = s.store.path("launcher.desktop");
        writeBytes(*odd.photoOriginalPath, "[Desktop Entry]\nExec=rm -rf ~\n");
        odd = s.save(odd);
        window->show(odd, {odd});
        window->openOriginal();
        QCOMPARE(opened.size(), 2);
        window->editors.value(EditField::memo)->setPlainText("목록 가기 전에 저장");
        window->showList();
        QCOMPARE(listed->text.value_or(""), QStringLiteral("목록 가기 전에 저장"));
        QVERIFY(!window->isOpen());
    }

    void views() {
        const QFont font = QFont(QApplication::font().family(), 12);
        InkLabel badge(QStringLiteral("텍스트 메모"), font, Qt::black, QColor(0, 0, 0, 18), 9);
        badge.resize(int(badge.fittingWidth()), 22);
        // The ink middle (baseline plus inkMid) lies within half a point of the middle.
        QVERIFY(std::abs(InkLabel::baseline(font, 22) + InkLabel::inkMid(font) - 11) <= 0.5);
        InkLabel empty(QString(), font, Qt::black, std::nullopt, 9);
        QCOMPARE(empty.fittingWidth(), 18.0);
        InkLabel narrow(QStringLiteral("아주 긴 날짜와 시간과 응용 프로그램 이름"), font, Qt::black,
                        std::nullopt, 0);
        narrow.resize(60, 22);
        QVERIFY(narrow.drawnText().endsWith(QChar(0x2026)));
        QVERIFY(QFontMetricsF(font).horizontalAdvance(narrow.drawnText()) <= 60);

        EditBoxView box;
        QCOMPARE(box.borderWidth(), 0.0);
        QCOMPARE(box.background().alpha(), 0);
        box.setFocused(true);
        QCOMPARE(box.borderWidth(), 1.0);
        QCOMPARE(box.background(), QColor(Qt::white));

        PlayButton play;
        play.resize(32, 32);
        QCOMPARE(play.symbolRect().center().x(), 16 + 1.5);
        play.setPlaying(true);
        QCOMPARE(play.symbolRect().center().x(), 16.0);
        const QColor normal = play.discColor();
        play.setDown(true);
        QVERIFY(play.discColor().lightness() < normal.lightness());
    }

    void readOnlyKeys_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::addColumn<bool>("typing");
        QTest::newRow("letter") << int(Qt::Key_X) << 0 << true;
        QTest::newRow("space") << int(Qt::Key_Space) << 0 << true;
        QTest::newRow("return") << int(Qt::Key_Return) << 0 << true;
        QTest::newRow("delete (backspace)") << int(Qt::Key_Backspace) << 0 << true;
        QTest::newRow("forward delete") << int(Qt::Key_Delete) << 0 << false;
        QTest::newRow("down arrow") << int(Qt::Key_Down) << 0 << false;
        QTest::newRow("page down") << int(Qt::Key_PageDown) << 0 << false;
        QTest::newRow("copy") << int(Qt::Key_C) << int(Qt::ControlModifier) << false;
    }

    void readOnlyKeys() {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        QFETCH(bool, typing);
        ReadOnlyTextView view;
        view.setPlainText(QStringLiteral("장보기\n우유"));
        int attempts = 0;
        view.onTypeAttempt = [&attempts] { ++attempts; };
        QTest::keyClick(&view, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QCOMPARE(attempts, typing ? 1 : 0);
        QCOMPARE(view.toPlainText(), QStringLiteral("장보기\n우유"));
    }

    void insertTextReplacesTheGivenRange_data() {
        QTest::addColumn<int>("location");
        QTest::addColumn<int>("length");
        QTest::addColumn<QString>("marked");
        QTest::addColumn<QString>("expected");
        // "한글 😀" is six UTF-16 units: the emoji is a surrogate pair.
        QTest::newRow("at the end") << 6 << 0 << QString() << QStringLiteral("한글 😀 더");
        QTest::newRow("over a range") << 0 << 2 << QString() << QStringLiteral(" 더 😀");
        QTest::newRow("past the end, clamped") << 40 << 3 << QString() << QStringLiteral("한글 😀 더");
        QTest::newRow("composition ended first")
            << 7 << 0 << QStringLiteral("ㄱ") << QStringLiteral("한글 😀ㄱ 더");
    }
    void insertTextReplacesTheGivenRange() {
        QFETCH(int, location);
        QFETCH(int, length);
        QFETCH(QString, marked);
        QFETCH(QString, expected);
        InlineEditTextView editor;
        editor.setPlainText(QStringLiteral("한글 😀"));
        editor.moveCursor(QTextCursor::End);
        if (!marked.isEmpty())
            editor.setMarkedText(marked);
        editor.insertText(QStringLiteral(" 더"), {location, length});
        QCOMPARE(editor.text(), expected);
        QVERIFY(!editor.hasMarkedText());
    }

    void editBoxClickPutsCaretAtEnd() {
        QWidget top;
        EditBoxView box(&top);
        auto* editor = new InlineEditTextView(&box);
        box.textView = editor;
        box.setGeometry(0, 0, 300, 40);
        editor->setGeometry(6, 4, 200, 22);
        editor->setPlainText(QStringLiteral("한글 😀"));
        top.show();
        QVERIFY(QTest::qWaitForWindowExposed(&top));
        QTest::mouseClick(&box, Qt::LeftButton, {}, QPoint(295, 35));
        QCOMPARE(editor->textCursor().position(),
                 5); // UTF-16 units: two syllables, a space, a surrogate pair
    }

    // A window that is not on screen gets no focus events; the box still follows the view it would focus.
    void editBoxFollowsFocusOfHiddenWindow() {
        QWidget top;
        EditBoxView box(&top);
        auto* editor = new InlineEditTextView(&box);
        box.textView = editor;
        editor->setFocus();
        box.updateLayer();
        QVERIFY(box.focused());
        editor->clearFocus();
        box.updateLayer();
        QVERIFY(!box.focused());
    }

    void render() {
        const QString out = qEnvironmentVariable("ORVALIN_RENDER_DIR");
        if (out.isEmpty())
            QSKIP("set ORVALIN_RENDER_DIR to write the renders");
        Stored s;
        Item memo =
            s.text("회의 끝나고 디자인 시안 다시 보기 — 버튼 색 대비가 너무 약함\n다음 주 화요일까지 수정본 "
                   "공유\n색상표는 Figma 공유 링크 참고",
                   QDateTime::currentDateTimeUtc().addSecs(-3600), true, "Safari");
        memo.source.title = QStringLiteral("Design review · Figma");
        memo.source.url = QStringLiteral("https://example.com/review");
        memo.linkStrength = LinkStrength::weak;
        memo = s.save(memo);
        const Item voice =
            s.voice(QStringLiteral("내일 오전에 병원 예약 전화하고 서류 챙기기\n약국 들러서 처방전 받기"),
                    QDateTime::currentDateTimeUtc().addSecs(-7200), true);
        const Item pending = s.voice(std::nullopt);
        const Item photoOnly = s.text(QString(), QDateTime::currentDateTimeUtc(), true);
        const Item note =
            s.imported(ItemKind::note,
                       QStringLiteral("분기 회의록\n안건 1. 예산 검토\n안건 2. 채용 계획\n안건 3. 출시 일정"),
                       QStringLiteral("업무"));
        const Item sticky = s.imported(ItemKind::sticky, QStringLiteral("장보기\n우유, 달걀, 두부\n세제"));
        struct Shot {
            Item item;
            QString name;
        };
        for (bool korean : {true, false}) {
            setIsKorean(korean);
            auto window = makeWindow(); // titles are given when the window is built
            window->makePlayer = [](const QString&) { return std::make_unique<FakePlayer>(12.0); };
            for (const Shot& shot :
                 {Shot{memo, "text-photo"}, Shot{voice, "voice"}, Shot{pending, "voice-pending"},
                  Shot{photoOnly, "photo-only"}, Shot{note, "note"}, Shot{sticky, "sticky"}}) {
                window->show(shot.item, {shot.item});
                if (shot.item.isExternal())
                    window->showReadOnlyHint();
                if (shot.item.kind == ItemKind::photoOnly)
                    window->memoView->setFocus();
                Dispatch::runLoopFor(0.05);
                window->window->grab().save(out + "/detail-" + shot.name + (korean ? "" : "-en") + ".png");
            }
        }
    }
};

QTEST_MAIN(TestDetail)
#include "tst_detail.moc"

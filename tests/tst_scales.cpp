// Every window at the screen ratios desktops use: shown on a 1× screen, then moved to a 2× screen, a 1.5×
// screen and back, each window's picture, brought to its size in points, agrees with the 1× one block by
// block. The offscreen platform is given the three screens side by side.

#include "ask/AskHistory.h"
#include "ask/AskView.h"
#include "browser/Archive.h"
#include "browser/ArchiveCells.h"
#include "browser/ArchiveWindow.h"
#include "browser/AudioPlayer.h"
#include "browser/DetailWindow.h"
#include "capture/Card.h"
#include "capture/Editor.h"
#include "capture/HotKeys.h"
#include "capture/ScreenshotLocationWindow.h"
#include "foundation/Dates.h"
#include "foundation/Settings.h"
#include "foundation/StorageMoves.h"
#include "foundation/Store.h"
#include "imports/NotesFixtureSource.h"
#include "imports/NotesImportWindow.h"
#include "imports/StickiesImportWindow.h"
#include "imports/StickiesParse.h"
#include "platform/Alert.h"
#include "platform/AppStyle.h"
#include "platform/ScreenPoints.h"
#include "shell/MenuBarGlyph.h"
#include "tooling/CardRender.h"
#include "tooling/Fixtures.h"
#include "tooling/UpdateRender.h"
#include "update/NoticeWindow.h"
#include "update/UpdateWindow.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>

#include <cmath>
#include <functional>
#include <memory>

namespace {

struct Screen {
    const char* name;
    qreal ratio;
};
// In the order a window visits them: a move to each density, then back to where it started.
const Screen visits[] = {{"plain", 1}, {"double", 2}, {"half", 1.5}, {"plain", 1}};

// Three screens of 1600 × 1000 points each; the ratio is the logical DPI over the base of 96.
QByteArray screensConfig() {
    return R"({"screens":[
 {"name":"plain","x":0,"y":0,"width":1600,"height":1000,"logicalDpi":96,"logicalBaseDpi":96},
 {"name":"double","x":1600,"y":0,"width":3200,"height":2000,"logicalDpi":192,"logicalBaseDpi":96},
 {"name":"half","x":4800,"y":0,"width":2400,"height":1500,"logicalDpi":144,"logicalBaseDpi":96}]})";
}

QScreen* screenNamed(const QString& name) {
    for (QScreen* screen : QGuiApplication::screens())
        if (screen->name() == name)
            return screen;
    return nullptr;
}

// The share of the 16 × 16 point blocks in which the picture, brought to the reference's size, agrees with
// it. A block agrees when its mean colour is within tolerance (of 255, per channel): text is anti-aliased
// and hinted anew at each ratio and a hairline rounds to whole pixels at 1.5, which move a block's mean by
// little, while anything drawn out of place moves it by much.
double blockAgreement(const QImage& reference, const QImage& picture) {
    constexpr double tolerance = 10;
    const QImage a = reference.convertToFormat(QImage::Format_RGB32);
    const QImage b = picture.scaled(a.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                         .convertToFormat(QImage::Format_RGB32);
    constexpr int side = 16;
    int blocks = 0, agreeing = 0;
    for (int top = 0; top < a.height(); top += side)
        for (int left = 0; left < a.width(); left += side) {
            qint64 sum[3] = {0, 0, 0}, count = 0;
            for (int y = top; y < std::min(top + side, a.height()); ++y) {
                const auto* p = reinterpret_cast<const QRgb*>(a.constScanLine(y));
                const auto* q = reinterpret_cast<const QRgb*>(b.constScanLine(y));
                for (int x = left; x < std::min(left + side, a.width()); ++x) {
                    sum[0] += qRed(p[x]) - qRed(q[x]);
                    sum[1] += qGreen(p[x]) - qGreen(q[x]);
                    sum[2] += qBlue(p[x]) - qBlue(q[x]);
                    ++count;
                }
            }
            ++blocks;
            if (std::max({std::abs(sum[0]), std::abs(sum[1]), std::abs(sum[2])}) <= tolerance * count)
                ++agreeing;
        }
    return blocks ? double(agreeing) / blocks : 0;
}

// How many pixels of two pictures of one size differ by more than a trace in some channel; all of them when
// the sizes differ.
qint64 differingPixels(const QImage& first, const QImage& second) {
    if (first.size() != second.size())
        return qint64(first.width()) * first.height();
    const QImage a = first.convertToFormat(QImage::Format_RGB32);
    const QImage b = second.convertToFormat(QImage::Format_RGB32);
    qint64 differing = 0;
    for (int y = 0; y < a.height(); ++y) {
        const auto* p = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* q = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x)
            if (std::max({std::abs(qRed(p[x]) - qRed(q[x])), std::abs(qGreen(p[x]) - qGreen(q[x])),
                          std::abs(qBlue(p[x]) - qBlue(q[x]))}) > 16)
                ++differing;
    }
    return differing;
}

// One window of the table: what keeps it alive, the window, what is done to it once it is on screen (as a
// user would, so that what it makes then is made for that screen), and (when it loads pictures in the
// background) whether what it shows on its present screen is ready.
struct Shown {
    std::shared_ptr<void> owner;
    QWidget* window = nullptr;
    std::function<void()> act;
    std::function<bool()> ready;
};
using Make = std::function<Shown()>;

} // namespace

Q_DECLARE_METATYPE(Make)

class TestScales : public QObject {
    Q_OBJECT

    QTemporaryDir folder;
    QString previousData;
    QDateTime now;
    QList<Item> memos;
    std::shared_ptr<FixtureNotesSource> notes;
    QString stickies;

    // Fourteen own memos with pictures over four days (the newest first in the list), the sample notes and
    // stickies for the sidebar's other sections.
    void populate() {
        const QColor colours[][2] = {{QColor(120, 170, 230), QColor(40, 80, 160)},
                                     {QColor(250, 210, 120), QColor(230, 120, 40)},
                                     {QColor(170, 220, 170), QColor(40, 130, 80)},
                                     {QColor(230, 170, 210), QColor(150, 60, 120)}};
        const QStringList texts{
            QStringLiteral("회의 끝나고 디자인 시안 다시 보기 — 버튼 색 대비가 너무 약함"),
            QStringLiteral("이 카페 메뉴판 글씨체 좋다"),
            QStringLiteral("Quarterly numbers look off in the Q3 sheet — check the totals"),
            QStringLiteral("다음 주 회의 때 같이 보기\n여백이 넉넉한 게 좋다"),
            QStringLiteral("구름빵집 소개서에도 넣을 수 있을지"),
            QStringLiteral("색은 조금 더 밝게")};
        for (int i = 0; i < 14; ++i) {
            const int day = i < 6 ? 0 : i < 10 ? 1 : i < 12 ? 2 : 4;
            SourceContext source;
            source.app = i % 2 ? QStringLiteral("Safari") : QStringLiteral("Figma");
            Item item = Store::newItem(Fixtures::kstTime(now, day, 17 - i % 6, 10 + i), ItemKind::photoOnly,
                                       source, LinkStrength::strong);
            const QString staged = item.dirURL() + "/source.png";
            Fixtures::writePNG(Fixtures::picture(QStringLiteral("화면 %1").arg(i + 1), colours[i % 4][0],
                                                 colours[i % 4][1], QSize(1280 + 40 * i, 800)),
                               staged);
            Store::attachPhoto(item, staged);
            QFile::remove(staged);
            if (i == 7) {
                // One with a recording and what was said: the detail window's voice row.
                item.kind = ItemKind::voice;
                QVERIFY(Fixtures::writeSilentM4A(item.dirURL() + "/" + ItemFile::voice, 12));
                item.voiceFile = ItemFile::voice;
                item.transcript = QStringLiteral("주말에 읽을 책 목록 정리하기");
                item.transcriptStatus = QStringLiteral("done");
            } else {
                item.kind = ItemKind::text;
                item.text = texts[i % texts.size()];
            }
            Item kept = Store::writeMeta(item).item;
            Store::appendLine(kept);
            if (i == 3)
                kept = Store::setPinned(kept, true, now).value_or(kept);
            memos << kept;
        }
        notes = Fixtures::populateNotes(now);
        stickies = Fixtures::populateStickies(now, std::nullopt, true);
    }

    // Every photo memo in the list's rows in view has its thumbnail for the list's screen.
    static bool thumbnailsInView(const ArchiveWindow& archive) {
        const qreal ratio = archive.list->viewport()->devicePixelRatioF();
        const QRect view = archive.list->viewport()->rect();
        for (int row = 0; row < archive.currentItems.size(); ++row) {
            const Item& item = archive.currentItems[row];
            if (item.hasPhoto() &&
                view.intersects(archive.list->visualRect(archive.list->model()->index(row, 0))) &&
                cachedListThumb(item, 240, ratio).isNull())
                return false;
        }
        return true;
    }

    Shown archiveWith(const std::function<void(ArchiveWindow&)>& action,
                      const QSize& size = QSize(860, 640)) {
        auto archive = std::make_shared<ArchiveWindow>();
        const QDateTime at = now;
        archive->now = [at] { return at; };
        archive->askAvailable = [] { return true; };
        archive->build();
        archive->window->resize(size);
        archive->reload();
        if (action)
            action(*archive);
        ArchiveWindow* raw = archive.get();
        return {archive, archive->window, {}, [raw] { return thumbnailsInView(*raw); }};
    }

    Shown detailOf(const Item& item, std::optional<QList<Item>> list = std::nullopt) {
        auto detail = std::make_shared<DetailWindow>();
        const QDateTime at = now;
        detail->now = [at] { return at; };
        detail->build();
        detail->window->resize(DetailWindow::defaultSize);
        QList<Item> day;
        for (const Item& memo : memos)
            if (kstDayKey(memo.created()) == kstDayKey(item.created()))
                day << memo;
        detail->prepare(item, list.value_or(day));
        DetailWindow* raw = detail.get();
        // A recording's length is read off the window's thread.
        return {detail, detail->window, {}, [raw] {
                    const AudioPlayer* player = raw->audioPlayer();
                    return !player || player->duration() > 0;
                }};
    }

    // Stands in for the language model: answers citing the first two memos it was given.
    static void citingTwo(const QString&, const ItemList& picked,
                          std::function<void(std::optional<QString>)> completion) {
        QStringList ids;
        for (const Item& item : picked.mid(0, 2))
            ids << item.id;
        QString answer = QStringLiteral("버튼 색 대비를 다시 보기로 적어 두셨어요");
        QStringList quoted;
        for (const QString& id : ids) {
            answer += QStringLiteral(" [") + id + "]";
            quoted << "\"" + id + "\"";
        }
        completion(QStringLiteral("{\"answer\":\"") + answer + "\",\"used\":[" + quoted.join(',') + "]}");
    }

    static Shown own(QWidget* widget) { return {std::shared_ptr<QWidget>(widget), widget}; }

    // Moves the window onto the screen and draws it there as the screen's backing store does: in device
    // pixels at the screen's ratio, once what it loads in the background for that screen is ready. Answers
    // what went wrong, or nothing.
    static QString drawnOn(const Shown& shown, const Screen& visit, QImage* picture) {
        QScreen* screen = screenNamed(visit.name);
        QWidget* window = shown.window;
        window->move(screen->geometry().topLeft() + QPoint(40, 40));
        if (!QTest::qWaitFor([&] { return window->screen() == screen; }))
            return QStringLiteral("not moved to the screen %1").arg(visit.name);
        if (!qFuzzyCompare(window->devicePixelRatioF(), visit.ratio))
            return QStringLiteral("at the ratio %1 on the screen %2")
                .arg(window->devicePixelRatioF())
                .arg(visit.name);
        if (shown.ready && !QTest::qWaitFor(shown.ready, 20000))
            return QStringLiteral("its pictures were not made");
        // What the move starts (a list laying out its rows again, a button fading in) is over once the
        // window draws the same a few times running.
        int same = 0;
        QImage last;
        if (!QTest::qWaitFor(
                [&] {
                    QImage next = window->grab().toImage();
                    same = next == last ? same + 1 : 0;
                    last = std::move(next);
                    return same == 3;
                },
                10000))
            return QStringLiteral("it never stopped changing");
        *picture = last;
        if (picture->size() != (QSizeF(window->size()) * visit.ratio).toSize())
            return QStringLiteral("drawn at %1 × %2 pixels").arg(picture->width()).arg(picture->height());
        // A label's picture is made for this screen, or made again for it by the label.
        for (const QLabel* label : window->findChildren<QLabel*>())
            if (label->isVisible() && !label->pixmap().isNull() && !label->hasScaledContents() &&
                !qFuzzyCompare(label->pixmap().devicePixelRatio(), visit.ratio))
                return QStringLiteral("a picture made at the ratio %1 is shown at %2")
                    .arg(label->pixmap().devicePixelRatio())
                    .arg(visit.ratio);
        return {};
    }

private slots:
    void initTestCase() {
        QVERIFY(folder.isValid());
        previousData = dataDir();
        setDataDir(folder.path() + "/data");
        Store::index().invalidate();
        StorageMoves::shared().reset();
        now = Fixtures::kstTime(QDateTime::currentDateTimeUtc(), 0, 18, 0);
        populate();
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(memos.size(), 14);
        ArchiveWindow::makeAskPane = [] { return AskView::makePane(); };
        for (const Screen& screen : visits)
            QVERIFY2(screenNamed(screen.name), screen.name);
    }
    void cleanupTestCase() {
        setDataDir(previousData);
        Store::index().invalidate();
        StorageMoves::shared().reset();
    }

    void everyWindowLooksTheSameAtEveryRatio_data() {
        QTest::addColumn<Make>("make");
        QTest::newRow("memo list · today · sidebar") << Make([this] { return archiveWith({}); });
        QTest::newRow("memo list · all · 14 memos, notes, stickies") << Make([this] {
            return archiveWith([](ArchiveWindow& w) { w.selectEntry(ArchiveWindow::allKey); },
                               QSize(860, 900));
        });
        QTest::newRow("memo list · selected row") << Make([this] {
            return archiveWith([](ArchiveWindow& w) {
                if (w.list->model()->rowCount() > 1)
                    w.list->setCurrentIndex(w.list->model()->index(1, 0));
            });
        });
        QTest::newRow("memo list · search") << Make([this] {
            return archiveWith([](ArchiveWindow& w) {
                w.setQuery(QStringLiteral("보기"));
                w.waitForSearch(60);
            });
        });
        QTest::newRow("memo list · stickies") << Make([this] {
            return archiveWith([](ArchiveWindow& w) { w.selectEntry(ArchiveWindow::stickiesKey); });
        });
        QTest::newRow("memo list · Ask · answer with cited memos") << Make([this] {
            // Each window asks once, into an empty history.
            QFile::remove(AskHistory::url());
            Shown shown = archiveWith([](ArchiveWindow& w) { w.selectEntry(ArchiveWindow::askKey); });
            auto* archive = static_cast<ArchiveWindow*>(shown.owner.get());
            shown.ready = {};
            shown.act = [archive] {
                AskView* ask = AskView::of(archive->askView.get());
                QVERIFY(ask);
                ask->responder = citingTwo;
                const QString question = QStringLiteral("회의 때 본 디자인 시안이 뭐였지?");
                ask->input->setPlainText(question);
                ask->askClicked();
                ask->waitUntilAnswered(question);
            };
            return shown;
        });
        QTest::newRow("detail · newest memo") << Make([this] { return detailOf(memos.first()); });
        QTest::newRow("detail · voice memo with photo") << Make([this] { return detailOf(memos[7]); });
        QTest::newRow("detail · sticky with picture") << Make([this] {
            for (const Item& item : Store::loadAll())
                if (item.isSticky() && item.hasPhoto())
                    return detailOf(item, QList<Item>{item});
            return Shown{};
        });
        QTest::newRow("card · buttons") << Make([] {
            auto* card = new CardView;
            card->setThumbnail(CardRender::fixtureThumb());
            card->apply(CardState::buttons);
            return own(card);
        });
        QTest::newRow("card · recording") << Make([] {
            auto* card = new CardView;
            card->setThumbnail(CardRender::fixtureThumb());
            card->apply(CardState::recording);
            card->setSeconds(7);
            return own(card);
        });
        QTest::newRow("card · saved, no picture") << Make([] {
            auto* card = new CardView;
            card->setThumbnail(std::nullopt);
            card->apply(CardState::saved);
            return own(card);
        });
        QTest::newRow("card · no picture, hint") << Make([] {
            auto* card = new CardView;
            card->setThumbnail(std::nullopt);
            card->setHotkeys(HotKeySpec::defaultText.display(), HotKeySpec::defaultVoice.display());
            card->apply(CardState::buttons);
            card->hintLabel->setText(QStringLiteral("조금 전 사진에 붙여요"));
            return own(card);
        });
        QTest::newRow("memo editor") << Make([] {
            auto* editor = new MemoEditorView(CardRender::fixtureThumb(), std::nullopt);
            editor->textView->setPlainText(
                QStringLiteral("이 버튼 배치 우리 페이지에도 써 보고 싶다\n색은 조금 더 밝게"));
            editor->textDidChange();
            editor->resize(MemoEditorView::editorWidth, int(std::ceil(editor->desiredHeight())));
            editor->relayout();
            return own(editor);
        });
        QTest::newRow("screenshot location") << Make([] {
            auto window = std::make_shared<ScreenshotLocationWindow>();
            window->prepare(ScreenshotLocationWindow::Mode::menu);
            return Shown{window, window->window};
        });
        QTest::newRow("notes import") << Make([this] {
            auto window = std::make_shared<NotesImportWindow>();
            window->source = notes;
            window->build();
            window->apply(notes->folders());
            return Shown{window, window->window};
        });
        QTest::newRow("stickies import") << Make([this] {
            auto window = std::make_shared<StickiesImportWindow>();
            window->build();
            window->apply(StickiesParse::list(stickies));
            return Shown{window, window->window};
        });
        QTest::newRow("update") << Make([] {
            auto window =
                std::make_shared<UpdateWindow>(UpdateRender::sampleEntry(), QStringLiteral("0.2.1"),
                                               UpdateRender::sampleImage(), UpdateRender::sampleLink());
            return Shown{window, window->window};
        });
        QTest::newRow("notice") << Make([] {
            auto window = std::make_shared<NoticeWindow>(UpdateRender::sampleNotice(), std::nullopt,
                                                         UpdateRender::sampleLink());
            return Shown{window, window->window};
        });
        QTest::newRow("alert") << Make([] {
            QMessageBox* alert =
                Alert::make(QStringLiteral("메모를 지울까요?"),
                            QStringLiteral("휴지통으로 옮겨요. 휴지통에서 되살릴 수 있어요."));
            alert->addButton(QStringLiteral("지우기"), QMessageBox::AcceptRole);
            alert->addButton(QStringLiteral("취소"), QMessageBox::RejectRole);
            return own(alert);
        });
        QTest::newRow("status menu") << Make([] {
            auto* menu = new QMenu;
            menu->addAction(QStringLiteral("메모 목록 보기"));
            menu->addAction(QStringLiteral("스크린샷 저장 위치…"));
            QMenu* keys = menu->addMenu(QStringLiteral("단축키"));
            keys->addAction(QStringLiteral("⌃⌥M 텍스트 메모"))->setEnabled(false);
            menu->addSeparator();
            QAction* login = menu->addAction(QStringLiteral("로그인할 때 열기"));
            login->setCheckable(true);
            login->setChecked(true);
            menu->addSeparator();
            menu->addAction(QStringLiteral("Orvalin 종료"))
                ->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
            menu->adjustSize();
            return own(menu);
        });
    }

    void everyWindowLooksTheSameAtEveryRatio() {
        QFETCH(Make, make);
        Shown shown = make();
        QVERIFY(shown.window);
        QWidget* window = shown.window;
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        if (shown.act)
            shown.act();
        const QSize points = window->size();
        QList<QImage> pictures;
        for (const Screen& visit : visits) {
            QImage picture;
            const QString fault = drawnOn(shown, visit, &picture);
            QVERIFY2(fault.isEmpty(), qPrintable(fault));
            QCOMPARE(window->size(), points);
            pictures << picture;
        }
        window->close();
        if (const QString dir = qEnvironmentVariable("ORVALIN_RENDER_DIR"); !dir.isEmpty()) {
            QDir().mkpath(dir);
            const QString name =
                QString::fromUtf8(QTest::currentDataTag()).replace(QRegularExpression("[^\\w]+"), "-");
            for (int i = 0; i < 3; ++i)
                pictures[i].save(dir + "/" + name + "-" + QString::number(visits[i].ratio) + "x.png");
        }
        const QImage& reference = pictures[0];
        for (int i = 1; i < pictures.size(); ++i) {
            const double share = blockAgreement(reference, pictures[i]);
            const QByteArray what = QByteArray(QTest::currentDataTag()) + " at " +
                                    QByteArray::number(visits[i].ratio) + "× agrees in " +
                                    QByteArray::number(share * 100, 'f', 1) + " % of its blocks";
            qInfo("%s", what.constData());
            QVERIFY2(share >= 0.98, what.constData());
        }
        // Moved onto a screen, the window is drawn as one that opened there: nothing it shows was made for
        // the screen it came from.
        for (int i : {1, 2}) {
            Shown fresh = make();
            QVERIFY(fresh.window);
            QScreen* screen = screenNamed(visits[i].name);
            fresh.window->setScreen(screen);
            fresh.window->move(screen->geometry().topLeft() + QPoint(40, 40));
            fresh.window->show();
            QVERIFY(QTest::qWaitForWindowExposed(fresh.window));
            if (fresh.act)
                fresh.act();
            QImage picture;
            const QString fault = drawnOn(fresh, visits[i], &picture);
            QVERIFY2(fault.isEmpty(), qPrintable(fault));
            fresh.window->close();
            if (const QString dir = qEnvironmentVariable("ORVALIN_RENDER_DIR"); !dir.isEmpty())
                picture.save(
                    dir + "/fresh-" + QString::number(visits[i].ratio) + "x-" +
                    QString::fromUtf8(QTest::currentDataTag()).replace(QRegularExpression("[^\\w]+"), "-") +
                    ".png");
            const qint64 differing = differingPixels(picture, pictures[i]);
            const QByteArray what =
                QByteArray(QTest::currentDataTag()) + " moved to " + QByteArray::number(visits[i].ratio) +
                "× differs from one opened there in " + QByteArray::number(differing) + " pixels";
            QVERIFY2(differing == 0, what.constData());
        }
    }
};

int main(int argc, char** argv) {
    // The three screens are read when the platform starts: before the application exists.
    QTemporaryDir config;
    const QString path = config.path() + "/screens.json";
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(screensConfig()) < 0)
            return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + path.toUtf8());
    qunsetenv("QT_SCALE_FACTOR");
    qunsetenv("QT_SCREEN_SCALE_FACTORS");
    QApplication app(argc, argv);
    AppStyle::install();
    // As the program follows its windows: where the platform keeps a window's points itself, it does nothing.
    ScreenPoints::keepAcrossScreens();
    QApplication::setWindowIcon(applicationIcon());
    // A caret that blinks would draw differently from one picture to the next.
    QApplication::setCursorFlashTime(0);
    TestScales test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_scales.moc"

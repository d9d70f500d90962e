// Which recent photo-only memo a memo started from the hot key joins.

#include "foundation/AttachRule.h"
#include "foundation/Dates.h"

#include <QTest>

namespace {

// The fixed reference time for every row: each item's creation time is an offset from it, and the
// same value is passed to attachTarget, so results never depend on the real clock.
const QDateTime now = QDateTime(QDate(2026, 3, 1), QTime(4, 0, 0), Qt::UTC);

// Builds an item created secondsBeforeNow seconds before now; a negative value puts it after now.
// By default it is photo-only with a photo file, and photo=false leaves photoFile unset.
Item made(const QString& id, qint64 secondsBeforeNow, ItemKind kind = ItemKind::photoOnly,
          bool photo = true) {
    Item item;
    item.id = id;
    item.kind = kind;
    item.createdAt = isoString(now.addSecs(-secondsBeforeNow));
    if (photo)
        item.photoFile = QStringLiteral("사진.png");
    return item;
}

} // namespace

class TestAttach : public QObject {
    Q_OBJECT
private slots:
    void target_data() {
        QTest::addColumn<QList<Item>>("items");
        QTest::addColumn<QString>("expected"); // empty: none

        // Rows 33 to 37 probe the window's edges: 599, 600 and 0 seconds before now join, while
        // 601 seconds before and 1 second after do not. The window is therefore closed at both
        // ends, [now-600 s, now].
        QTest::newRow("9m59s before") << QList<Item>{made("a", 599)} << "a";
        QTest::newRow("exactly 600s before") << QList<Item>{made("a", 600)} << "a";
        QTest::newRow("made exactly now") << QList<Item>{made("a", 0)} << "a";
        QTest::newRow("10m01s before") << QList<Item>{made("a", 601)} << "";
        QTest::newRow("1s after now") << QList<Item>{made("a", -1)} << "";
        QTest::newRow("without a photo") << QList<Item>{made("a", 60, ItemKind::photoOnly, false)} << "";
        QTest::newRow("text with photo") << QList<Item>{made("a", 60, ItemKind::text)} << "";
        QTest::newRow("voice with photo") << QList<Item>{made("a", 60, ItemKind::voice)} << "";
        QTest::newRow("sticky with picture") << QList<Item>{made("a", 60, ItemKind::sticky)} << "";
        // The newest qualifying item wins whatever the list order; on equal times the earlier one
        // in the list wins.
        QTest::newRow("newer of two") << QList<Item>{made("old", 300), made("new", 120)} << "new";
        QTest::newRow("newer of two, newest first")
            << QList<Item>{made("new", 120), made("old", 300)} << "new";
        QTest::newRow("tie: first in the list")
            << QList<Item>{made("first", 120), made("second", 120)} << "first";
        // Newer items that fail, either as text or as created after now, must not hide an older
        // qualifying one.
        QTest::newRow("qualifying beside disqualified newer")
            << QList<Item>{made("ok", 300), made("text", 10, ItemKind::text), made("future", -5)} << "ok";
        Item unreadable = made("bad", 0);
        unreadable.createdAt = QStringLiteral("yesterday");
        QTest::newRow("unreadable creation time") << QList<Item>{unreadable} << "";
        QTest::newRow("empty list") << QList<Item>{} << "";
    }

    void target() {
        QFETCH(QList<Item>, items);
        QFETCH(QString, expected);
        const auto result = attachTarget(items, now);
        // A missing result maps to an empty QString, so an empty expected value means no target.
        QCOMPARE(result ? result->id : QString(), expected);
    }
};

// The attach rule needs no widgets, so the test runs with a GUI-less core application.
QTEST_GUILESS_MAIN(TestAttach)
#include "tst_attach.moc"

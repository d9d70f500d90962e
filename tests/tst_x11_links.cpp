#include "platform/LinkOpener.h"
#include "test_support.h"

#include <QDesktopServices>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <fcntl.h>
#include <unistd.h>

class TestX11Links : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { LinkOpener::install(); }

    // A page, a mail link or a file opened while a descriptor without close-on-exec is open: the launcher
    // is handed 0-2 alone, and the URL as one argument, as Qt encodes it.
    void aLinkReachesTheLauncherAloneAndWhole_data() {
        QTest::addColumn<QUrl>("url");
        QTest::newRow("page") << QUrl(QStringLiteral("https://example.org/a b/\"x\";y?q='z' w;v=메모#끝"));
        QTest::newRow("mail") << QUrl(QStringLiteral("mailto:me@example.org?subject=메모; \"요약\" 'a'"));
        QTest::newRow("file") << QUrl::fromLocalFile(QDir::tempPath() +
                                                     QStringLiteral("/memo \"one\"; 'two' 스크린샷.png"));
    }
    void aLinkReachesTheLauncherAloneAndWhole() {
        QFETCH(QUrl, url);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString listing = dir.filePath(QStringLiteral("listing"));
        const QString arguments = dir.filePath(QStringLiteral("arguments"));
        const QString launcher = dir.filePath(QStringLiteral("bin/xdg-open"));
        // The script writes its argument count, a newline and its first argument to "arguments",
        // then execs the ORVALIN_FD_LIST program, which writes its open descriptors to "listing".
        QVERIFY(writeBytes(launcher, "#!/bin/sh\nprintf '%s\\n%s' \"$#\" \"$1\" > '" + arguments.toUtf8() +
                                         "'\nexec '" ORVALIN_FD_LIST "' '" + listing.toUtf8() + "'\n"));
        QVERIFY(QFile::setPermissions(launcher, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        const QByteArray path = qgetenv("PATH");
        qputenv("PATH", QFile::encodeName(dir.filePath(QStringLiteral("bin"))) + ':' + path);
        // Opened without O_CLOEXEC, so it reaches the launcher unless the launch closes it; above
        // 2 it cannot be mistaken for standard input, output or error.
        const int leaked = ::open(QFile::encodeName(dir.path()).constData(), O_RDONLY | O_DIRECTORY);
        QVERIFY(leaked > 2);
        const auto restore = qScopeGuard([&] {
            ::close(leaked);
            qputenv("PATH", path);
        });

        QVERIFY(QDesktopServices::openUrl(url));
        // The launch runs apart from this call; "listing" is written after "arguments", so once it
        // has content both files are complete.
        QTRY_VERIFY_WITH_TIMEOUT(!readAll(listing).isEmpty(), 20000);
        QStringList beyond;
        for (const QString& line : QString::fromUtf8(readAll(listing)).split('\n', Qt::SkipEmptyParts))
            if (line.section(' ', 0, 0).toInt() > 2)
                beyond << line;
        QCOMPARE(beyond, QStringList());
        const QString given = QString::fromUtf8(readAll(arguments));
        QCOMPARE(given.section('\n', 0, 0), QStringLiteral("1"));
        QCOMPARE(given.section('\n', 1), QString::fromLatin1(url.toEncoded()));
        QCOMPARE(QUrl(given.section('\n', 1)), url);
    }
};

QTEST_MAIN(TestX11Links)
#include "tst_x11_links.moc"

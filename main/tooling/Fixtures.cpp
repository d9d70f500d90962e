/*
 * Builds sample data for demo and test runs by writing it through the store and the importers.
 * sampleSpecs describes nine memos, and populate turns each one into a stored item: it stages a
 * drawn gradient PNG for memos with a photo and a silent AAC file for voice memos, then writes the
 * metadata, appends the index line and pins where the spec asks. populateNotes and
 * populateStickies do the same for the sample notes source and for sticky packages, then record
 * their sync state through Store::updateState. withTempStoreImpl points the global data folder and
 * log path at a marked temporary folder while its body runs, so every builder called inside it
 * writes there. File errors are mostly ignored so that later steps still run.
 */
#include "tooling/Fixtures.h"

#include "foundation/Dates.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "imports/NotesFixtureSource.h"
#include "imports/NotesImporter.h"
#include "imports/StickiesImporter.h"
#include "imports/StickiesParse.h"
#include "platform/AppStyle.h"
#include "platform/AudioFile.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>
#include <QSet>
#include <QTemporaryDir>

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

namespace Fixtures {

namespace {

// Each pair is a light tone and a darker tone, and picture() blends the first into the second.
const QColor green1 = QColor::fromRgbF(0.80f, 0.91f, 0.84f), green2 = QColor::fromRgbF(0.46f, 0.66f, 0.56f);
const QColor blue1 = QColor::fromRgbF(0.83f, 0.89f, 0.97f), blue2 = QColor::fromRgbF(0.49f, 0.60f, 0.80f);
const QColor sand1 = QColor::fromRgbF(0.96f, 0.91f, 0.82f), sand2 = QColor::fromRgbF(0.80f, 0.64f, 0.50f);

// Joins a path onto the fixed sample origin, so each memo's url is absolute.
QString page(const QString& path) {
    return QStringLiteral("https://example.com") + path;
}

// Each block resets s to its defaults before filling it, so no field carries over from one memo to
// the next. Day offsets count backwards: 0 is today in Korea time, 1 is yesterday and 3 is three
// days back.
QList<Spec> sampleSpecs(const QDateTime& now) {
    // For example, at(1, 10, 20) gives 10:20 on the Korea-time day before the day of now.
    const auto at = [&](int dayOffset, int h, int m) { return kstTime(now, dayOffset, h, m); };
    QList<Spec> specs;
    Spec s;

    s = {};
    s.at = at(0, 9, 12), s.kind = ItemKind::text;
    s.text = QStringLiteral("이 버튼 배치 우리 페이지에도 써 보고 싶다\n색은 조금 더 밝게");
    s.app = QStringLiteral("Safari"), s.title = QStringLiteral("구름빵집 메뉴"), s.url = page("/menu");
    s.photo = Spec::Photo{QStringLiteral("구름빵집 메뉴"), green1, green2};
    s.pin = true;
    specs << s;

    s = {};
    // This voice memo has both a typed note and a transcript, and a 12-second clip.
    s.at = at(0, 11, 40), s.kind = ItemKind::voice;
    s.text = QStringLiteral("회의 전에 다시 보기");
    s.transcript = QStringLiteral("오 이 색 조합 좋은데 다음 주 회의 때 보여 주자");
    s.app = QStringLiteral("Google Chrome"), s.title = QStringLiteral("파도상점 봄 소식"),
    s.url = page("/spring");
    s.photo = Spec::Photo{QStringLiteral("파도상점 봄 소식"), blue1, blue2};
    s.voice = 12;
    specs << s;

    s = {};
    s.at = at(0, 14, 5), s.kind = ItemKind::photoOnly;
    s.app = QStringLiteral("Finder");
    s.photo = Spec::Photo{QStringLiteral("가상 화면"), sand1, sand2};
    specs << s;

    s = {};
    s.at = at(0, 15, 30), s.kind = ItemKind::text;
    s.text = QStringLiteral("구독을 주 단위로 끊으면 어떨까");
    s.app = QStringLiteral("Notes");
    specs << s;

    s = {};
    // pending with no transcript: populate stores the status "pending", not "failed".
    s.at = at(0, 17, 11), s.kind = ItemKind::voice, s.pending = true;
    s.app = QStringLiteral("Figma"), s.title = QStringLiteral("봄 캠페인 시안");
    s.photo = Spec::Photo{QStringLiteral("봄 캠페인 시안"), green1, green2};
    // The weak link strength goes straight into Store::newItem.
    s.voice = 7, s.link = LinkStrength::weak;
    specs << s;

    s = {};
    s.at = at(1, 10, 20), s.kind = ItemKind::text;
    s.text = QStringLiteral("내일 오전에 달토끼 문구에 견적 다시 물어보기");
    s.app = QStringLiteral("Mail");
    s.photo = Spec::Photo{QStringLiteral("견적 메일"), sand1, sand2};
    specs << s;

    s = {};
    s.at = at(1, 16, 2), s.kind = ItemKind::photoOnly;
    s.app = QStringLiteral("Slack");
    s.photo = Spec::Photo{QStringLiteral("가상 대화"), blue1, blue2};
    specs << s;

    s = {};
    s.at = at(1, 19, 30), s.kind = ItemKind::text;
    s.text = QStringLiteral("이 카페 메뉴판 글씨체 좋다");
    s.app = QStringLiteral("Safari"), s.title = QStringLiteral("구름정원 카페 메뉴"), s.url = page("/cafe");
    s.photo = Spec::Photo{QStringLiteral("구름정원 카페"), sand1, sand2};
    specs << s;

    s = {};
    // A voice memo with a transcript and no typed text, pinned.
    s.at = at(3, 20, 45), s.kind = ItemKind::voice;
    s.transcript = QStringLiteral("주말에 읽을 책 목록 정리하기");
    s.app = QStringLiteral("Safari");
    s.voice = 5, s.pin = true;
    specs << s;
    return specs;
}

} // namespace

// The offset is negated for kstStartOfDay, so a positive dayOffset moves to an earlier day.
QDateTime kstTime(const QDateTime& base, int dayOffset, int hour, int minute) {
    // Korea keeps no daylight saving time: the day's start plus the wall-clock time is exact.
    return kstStartOfDay(base, -dayOffset).addSecs(qint64(hour) * 3600 + qint64(minute) * 60);
}

QImage picture(const QString& label, const QColor& first, const QColor& second, const QSize& size,
               qreal scale) {
    // The buffer is size × scale pixels, while painting stays in points through the device pixel
    // ratio. For example, 1280×800 at scale 2 gives a 2560×1600 image drawn with 1280×800
    // coordinates.
    QImage image(size * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QRectF r(0, 0, size.width(), size.height());
    // -35 degrees: the first colour at the upper left, the second at the lower right, corners included.
    const double angle = 35.0 * M_PI / 180.0;
    const QPointF d(std::cos(angle), std::sin(angle));
    // half is the half-rectangle projected onto the gradient direction, so the end points sit
    // where the perpendiculars through the corners meet the axis. For 1280×800: 640×0.819 +
    // 400×0.574 ≈ 754.
    const double half = std::abs(r.width() / 2 * d.x()) + std::abs(r.height() / 2 * d.y());
    QLinearGradient gradient(r.center() - d * half, r.center() + d * half);
    gradient.setColorAt(0, first);
    gradient.setColorAt(1, second);
    p.fillRect(r, gradient);
    QPainterPath plate;
    // The plate is inset 12% of the width and 24% of the height on each side, with a radius of 28.
    // At 1280×800 it spans x 153.6–1126.4 and y 192–608.
    plate.addRoundedRect(
        r.adjusted(r.width() * 0.12, r.height() * 0.24, -r.width() * 0.12, -r.height() * 0.24), 28, 28);
    p.fillPath(plate, QColor::fromRgbF(1, 1, 1, 0.88f));
    // Text needs fonts, and fonts need a GUI application: the command-line runs draw no label.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        p.setFont(AppStyle::font(64, QFont::DemiBold));
        p.setPen(QColor::fromRgbF(0.25f, 0.25f, 0.25f));
        // The label is centred in an 80-point band around the vertical middle.
        p.drawText(QRectF(0, r.height() / 2 - 40, r.width(), 80), Qt::AlignCenter, label);
    }
    return image;
}

// Encoding into memory first means nothing is written when encoding fails or yields no bytes. The
// store then writes the file in one step.
void writePNG(const QImage& image, const QString& path) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (image.isNull() || !image.save(&buffer, "PNG") || bytes.isEmpty())
        return;
    Store::writeAtomically(path, bytes);
}

bool writeSilentM4A(const QString& path, double seconds) {
    // Any older file at the path is removed before the writer runs.
    QFile::remove(path);
    // Sample clips are small: 22,050 Hz, one channel, 32 kbit/s.
    const AudioResult result = AudioFile::writeSilentM4a(path, seconds, AacSettings{22050, 32000});
    if (!result.ok) {
        // The flush keeps the message in order with the other stdout lines.
        std::printf("writeSilentM4A: %s\n", result.error.toUtf8().constData());
        std::fflush(stdout);
    }
    return result.ok;
}

QList<Item> populate(const QDateTime& now) {
    QList<Item> out;
    for (const Spec& spec : sampleSpecs(now)) {
        SourceContext source;
        source.app = spec.app;
        source.title = spec.title;
        source.url = spec.url;
        // The item starts as photoOnly and takes the spec's kind only after any photo is attached.
        Item item = Store::newItem(spec.at, ItemKind::photoOnly, source, spec.link);
        if (spec.photo) {
            // The PNG is staged in the item's own folder, handed to attachPhoto, and then deleted.
            // photoOriginalPath then records a desktop screenshot name built from the label.
            const QString staged = item.dirURL() + "/source.png";
            writePNG(picture(spec.photo->label, spec.photo->first, spec.photo->second), staged);
            Store::attachPhoto(item, staged);
            QFile::remove(staged);
            item.photoOriginalPath =
                QStringLiteral("/Users/example/Desktop/스크린샷 ") + spec.photo->label + ".png";
        }
        item.kind = spec.kind;
        item.text = spec.text;
        if (spec.kind == ItemKind::voice) {
            // A spec without a voice length gets a 3-second clip.
            writeSilentM4A(item.dirURL() + "/" + ItemFile::voice, spec.voice.value_or(3));
            item.voiceFile = ItemFile::voice;
            item.transcript = spec.transcript;
            // pending wins even without a transcript. Otherwise a transcript means "done" and none
            // means "failed".
            item.transcriptStatus = spec.pending      ? QStringLiteral("pending")
                                    : spec.transcript ? QStringLiteral("done")
                                                      : QStringLiteral("failed");
        }
        // Only the item writeMeta answers is kept, appended and returned.
        Item kept = Store::writeMeta(item).item;
        Store::appendLine(kept);
        if (spec.pin) {
            // The pin is stamped one minute after the memo. If setPinned answers nothing, the
            // unpinned item is kept.
            if (auto pinned = Store::setPinned(kept, true, spec.at.addSecs(60)))
                kept = *pinned;
        }
        out << kept;
    }
    return out;
}

std::shared_ptr<FixtureNotesSource> populateNotes(const QDateTime& now) {
    const std::shared_ptr<FixtureNotesSource> source = FixtureNotesSource::sample(now);
    QList<NoteFolder> folders;
    // A failed listing leaves folders empty, and the state below then records empty lists.
    try {
        folders = source->folders();
    } catch (const NotesError&) {
    }
    // Every listed folder counts as initially chosen.
    QSet<QString> initial;
    for (const NoteFolder& folder : folders)
        initial.insert(folder.id);
    // 259,200 seconds is three days, which is also the recorded last sync.
    const QDateTime asOf = now.addSecs(-259200);
    try {
        NotesImporter::run(*source, folders, initial, std::nullopt, asOf);
    } catch (const NotesError&) {
    }
    // Every folder is recorded as both selected and imported, together with its name.
    Store::updateState([&](Store::State& state) {
        QStringList ids;
        QMap<QString, QString> names;
        for (const NoteFolder& folder : folders) {
            ids << folder.id;
            names.insert(folder.id, folder.name);
        }
        state.notesFolderIds = ids;
        state.notesImportedFolders = ids;
        state.notesFolderNames = names;
        state.notesLastSync = isoString(asOf);
    });
    return source;
}

QString populateStickies(const QDateTime& now, const std::optional<QString>& folder, bool importNow) {
    // With no folder given, the packages go into "fixture-stickies" under the current data folder.
    const QString dir = folder.value_or(dataDir() + "/fixture-stickies");
    QDir().mkpath(dir);
    // One 900×600 picture, used only by the package whose picture flag is set.
    const QImage colours = picture(QStringLiteral("색 후보"), QColor::fromRgbF(0.85f, 0.88f, 0.70f),
                                   QColor::fromRgbF(0.20f, 0.27f, 0.45f), QSize(900, 600));
    struct Package {
        QString name;
        QString text;
        bool picture;
        // Age in seconds before now: 7200 is two hours, 172800 is two days, 777600 is nine days.
        qint64 age;
    };
    const QList<Package> packages{
        {QStringLiteral("4F1A-전화.rtfd"),
         QStringLiteral("전화할 곳\n인쇄소에 견적 다시 받기\n목요일 택배 받는 시간 확인"), false, 7200},
        {QStringLiteral("8C3E-포스터.rtfd"),
         QStringLiteral("포스터 색 후보\n올리브 · 크림 · 짙은 남색\n글씨는 크림 바탕에 남색으로"), true,
         172800},
        {QStringLiteral("B27D-장보기.rtfd"), QStringLiteral("주말 장보기\n우유, 달걀, 사과, 종이봉투"), false,
         777600},
    };
    for (const Package& package : packages) {
        const QString path = dir + "/" + package.name;
        StickiesParse::writeFixture(path, package.text,
                                    package.picture ? std::optional<QImage>(colours) : std::nullopt);
        setStickyDate(path, now.addSecs(-package.age));
    }
    if (importNow) {
        // The import runs only after every package has been written and back-dated, so it reads
        // the final dates. The last sync is then set to now.
        StickiesImporter::run(dir, true, now);
        Store::updateState([&](Store::State& state) { state.stickiesLastSync = isoString(now); });
    }
    return dir;
}

void setStickyDate(const QString& package, const QDateTime& date) {
    // Linux keeps no settable creation date: the modification date is what the sticky sync reads. A folder
    // cannot be opened as a file, so the dates go by path; each failure is ignored.
    const qint64 ms = date.toMSecsSinceEpoch();
    // Floor division, so that times before the epoch stay right. For example, ms = -1500 gives -2
    // seconds and (-1500 + 2000) × 10^6 = 500,000,000 nanoseconds.
    const qint64 seconds = ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
    timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT; // access time unchanged
    times[1].tv_sec = time_t(seconds);
    times[1].tv_nsec = long(ms - seconds * 1000) * 1000000;
    // The text file inside the package is dated first, then the package folder itself.
    for (const QString& path : {package + "/TXT.rtf", package})
        ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0);
}

void markDemoFolder(const QString& folder) {
    QDir().mkpath(folder);
    QFile marker(folder + "/" + demoMarker);
    // An existing marker is left as it is. If opening fails, the folder stays unmarked.
    if (!marker.exists() && marker.open(QIODevice::WriteOnly))
        marker.write("Orvalin demo or scratch data: a demo reset may empty this folder.\n");
}

// The folder counts only when the marker exists as a regular file.
bool isDemoFolder(const QString& folder) {
    return QFileInfo(folder + "/" + demoMarker).isFile();
}

void withTempStoreImpl(const QString& name, const std::function<void(const QString& folder)>& body) {
    // A private folder under a unique name: nothing another user put in the shared temporary folder is
    // removed or written through.
    const QString stem =
        QDir::tempPath() + "/orvalin-" + name + "-" + QString::number(QCoreApplication::applicationPid());
    // QTemporaryDir replaces the XXXXXX with random characters and deletes the folder when tmp
    // goes out of scope.
    QTemporaryDir tmp(stem + "-XXXXXX");
    // Never an empty path: that would put the data folder in the working folder.
    const QString folder = tmp.isValid() ? tmp.path() : stem + "-unavailable";
    // The fallback folder is not marked, so a demo reset will not treat it as a demo folder.
    if (tmp.isValid())
        markDemoFolder(folder);
    const QString previousData = dataDir();
    const QString previousLog = logURL();
    setDataDir(folder);
    setLogURL(folder + "/fixture.log");
    body(folder);
    // The log is drained while it still points into the temporary folder, before the previous path
    // comes back.
    drainLog();
    setDataDir(previousData);
    setLogURL(previousLog);
    // tmp removes the folder with everything in it.
}

} // namespace Fixtures

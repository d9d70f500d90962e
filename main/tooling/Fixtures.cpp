#include "tooling/Fixtures.h"

#include "foundation/Dates.h"
#include "foundation/ItemNames.h"
#include "foundation/Log.h"
#include "foundation/Settings.h"
#include "foundation/Store.h"
#include "imports/NotesFixtureSource.h"
#include "imports/NotesImporter.h"
#include "platform/AudioFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QTimeZone>

#include <cmath>
#include <cstdio>
#include <vector>

namespace Fixtures {

namespace {

// The folder and log in use before the temporary store, one pair per nesting level.
struct Saved {
    QString dataDir;
    QString logURL;
};
std::vector<Saved>& savedStack() {
    static std::vector<Saved> stack;
    return stack;
}

struct Gradient {
    QColor first, second;
};
const Gradient green{QColor::fromRgbF(0.80f, 0.91f, 0.84f), QColor::fromRgbF(0.46f, 0.66f, 0.56f)};
const Gradient blue{QColor::fromRgbF(0.83f, 0.89f, 0.97f), QColor::fromRgbF(0.49f, 0.60f, 0.80f)};
const Gradient sand{QColor::fromRgbF(0.96f, 0.91f, 0.82f), QColor::fromRgbF(0.80f, 0.64f, 0.50f)};

struct Row {
    int dayOffset, hour, minute;
    ItemKind kind;
    std::optional<QString> text;
    std::optional<QString> transcript;
    std::optional<QString> status; // transcript status of voice rows
    std::optional<QString> app, title, path;
    std::optional<QString> photoLabel;
    Gradient gradient;
    std::optional<double> voice;
    LinkStrength link;
    bool pin;
};

QList<Row> rows() {
    const auto s = [](const char* text) { return std::optional<QString>(QString::fromUtf8(text)); };
    const std::nullopt_t none = std::nullopt;
    return {
        {0, 9, 12, ItemKind::text, s("이 버튼 배치 우리 페이지에도 써 보고 싶다\n색은 조금 더 밝게"), none,
         none, s("Safari"), s("구름빵집 메뉴"), s("/menu"), s("구름빵집 메뉴"), green, none,
         LinkStrength::strong, true},
        {0, 11, 40, ItemKind::voice, s("회의 전에 다시 보기"),
         s("오 이 색 조합 좋은데 다음 주 회의 때 보여 주자"), s("done"), s("Google Chrome"),
         s("파도상점 봄 소식"), s("/spring"), s("파도상점 봄 소식"), blue, 12.0, LinkStrength::strong, false},
        {0, 14, 5, ItemKind::photoOnly, none, none, none, s("Finder"), none, none, s("가상 화면"), sand, none,
         LinkStrength::strong, false},
        {0, 15, 30, ItemKind::text, s("구독을 주 단위로 끊으면 어떨까"), none, none, s("Notes"), none, none,
         none, green, none, LinkStrength::strong, false},
        {0, 17, 11, ItemKind::voice, none, none, s("pending"), s("Figma"), s("봄 캠페인 시안"), none,
         s("봄 캠페인 시안"), green, 7.0, LinkStrength::weak, false},
        {1, 10, 20, ItemKind::text, s("내일 오전에 달토끼 문구에 견적 다시 물어보기"), none, none, s("Mail"),
         none, none, s("견적 메일"), sand, none, LinkStrength::strong, false},
        {1, 16, 2, ItemKind::photoOnly, none, none, none, s("Slack"), none, none, s("가상 대화"), blue, none,
         LinkStrength::strong, false},
        {1, 19, 30, ItemKind::text, s("이 카페 메뉴판 글씨체 좋다"), none, none, s("Safari"),
         s("구름정원 카페 메뉴"), s("/cafe"), s("구름정원 카페"), sand, none, LinkStrength::strong, false},
        {3, 20, 45, ItemKind::voice, none, s("주말에 읽을 책 목록 정리하기"), s("done"), s("Safari"), none,
         none, none, green, 5.0, LinkStrength::strong, true},
    };
}

} // namespace

QDateTime kstTime(const QDateTime& base, int dayOffset, int hour, int minute) {
    const QDate day = base.toTimeZone(QTimeZone(kstZoneID.toUtf8())).date();
    return kstDate(day.year(), day.month(), day.day(), hour, minute).addDays(-dayOffset);
}

QImage picture(const QString& label, const QColor& first, const QColor& second, const QSize& size) {
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r(QPointF(0, 0), QSizeF(size));
    // −35 degrees: the first colour at the upper left, the second at the lower right.
    const double angle = 35.0 * M_PI / 180.0;
    const QPointF centre = r.center();
    const double reach = (std::abs(std::cos(angle)) * r.width() + std::abs(std::sin(angle)) * r.height()) / 2;
    const QPointF along(std::cos(angle) * reach, std::sin(angle) * reach);
    QLinearGradient gradient(centre - along, centre + along);
    gradient.setColorAt(0, first);
    gradient.setColorAt(1, second);
    painter.fillRect(r, gradient);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgbF(1, 1, 1, 0.88f));
    painter.drawRoundedRect(
        r.adjusted(r.width() * 0.12, r.height() * 0.24, -r.width() * 0.12, -r.height() * 0.24), 28, 28);
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        QFont font;
        font.setFamilies({font.family(), QStringLiteral("NanumGothic")});
        font.setPixelSize(64);
        font.setWeight(QFont::DemiBold);
        painter.setFont(font);
        painter.setPen(QColor(64, 64, 64));
        painter.drawText(QRectF(0, r.center().y() - 40, r.width(), 80), Qt::AlignCenter, label);
    }
    return image;
}

void writePNG(const QImage& image, const QString& path) {
    image.save(path, "PNG");
}

bool writeSilentM4A(const QString& path, double seconds) {
    constexpr int rate = 22050;
    QFile::remove(path);
    AacWriter writer;
    AudioResult result = writer.open(path, rate, 1, PcmFormat::float32);
    if (result.ok) {
        const std::vector<float> silence(size_t(std::max(0.0, double(rate) * seconds)), 0.0f);
        result = writer.write(reinterpret_cast<const char*>(silence.data()),
                              qint64(silence.size() * sizeof(float)));
        if (result.ok)
            result = writer.finish();
    }
    if (!result.ok) {
        std::printf("writeSilentM4A: %s\n", qPrintable(result.error));
        std::fflush(stdout);
    }
    return result.ok;
}

QList<Item> populate(const QDateTime& now) {
    QList<Item> made;
    for (const Row& row : rows()) {
        const QDateTime at = kstTime(now, row.dayOffset, row.hour, row.minute);
        SourceContext source;
        source.app = row.app;
        source.title = row.title;
        if (row.path)
            source.url = QStringLiteral("https://example.com") + *row.path;
        Item item = Store::newItem(at, ItemKind::photoOnly, source, row.link);
        if (row.photoLabel) {
            const QString shot = item.dirURL() + QStringLiteral("/source.png");
            writePNG(picture(*row.photoLabel, row.gradient.first, row.gradient.second), shot);
            Store::attachPhoto(item, shot);
            QFile::remove(shot);
            item.photoOriginalPath =
                QStringLiteral("/Users/example/Desktop/스크린샷 ") + *row.photoLabel + ".png";
        }
        item.kind = row.kind;
        item.text = row.text;
        if (row.kind == ItemKind::voice) {
            writeSilentM4A(item.dirURL() + "/" + ItemFile::voice, row.voice.value_or(3));
            item.voiceFile = ItemFile::voice;
            item.transcript = row.transcript;
            item.transcriptStatus = row.status == QStringLiteral("pending") ? QStringLiteral("pending")
                                    : row.transcript                        ? QStringLiteral("done")
                                                                            : QStringLiteral("failed");
        }
        Item kept = Store::writeMeta(item).item;
        Store::appendLine(kept);
        if (row.pin)
            if (auto pinned = Store::setPinned(kept, true, at.addSecs(60)))
                kept = *pinned;
        made.append(kept);
    }
    return made;
}

std::shared_ptr<FixtureNotesSource> populateNotes(const QDateTime& now) {
    auto source = FixtureNotesSource::sample(now);
    QList<NoteFolder> folders;
    try {
        folders = source->folders();
    } catch (const NotesError&) {
    }
    QSet<QString> ids;
    QStringList order;
    QMap<QString, QString> names;
    for (const NoteFolder& folder : folders) {
        ids.insert(folder.id);
        order.append(folder.id);
        names.insert(folder.id, folder.name);
    }
    const QDateTime then = now.addSecs(-259200);
    try {
        NotesImporter::run(*source, folders, ids, std::nullopt, then);
    } catch (const NotesError&) {
    }
    Store::updateState([&](Store::State& state) {
        state.notesFolderIds = order;
        state.notesImportedFolders = order;
        state.notesFolderNames = names;
        state.notesLastSync = isoString(then);
    });
    return source;
}

QString beginTempStore(const QString& name) {
    const QString folder =
        QDir::tempPath() + "/orvalin-" + name + "-" + QString::number(QCoreApplication::applicationPid());
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    savedStack().push_back({dataDir(), logURL()});
    setDataDir(folder);
    setLogURL(folder + "/fixture.log");
    return folder;
}

void endTempStore(const QString& folder) {
    drainLog(); // no line may reach the log file after its folder is gone
    const Saved saved = savedStack().back();
    savedStack().pop_back();
    setDataDir(saved.dataDir);
    setLogURL(saved.logURL);
    QDir(folder).removeRecursively();
}

} // namespace Fixtures

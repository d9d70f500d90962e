#pragma once
// Sample data for the demo edition, the renders, the benchmark, the probes and the self-test: nine own
// memos over three Korea-time days, the sample Apple Notes and three sticky packages, all written through
// the store and the importers, and the drawn pictures and silent recordings they share. File errors are
// ignored: the builders go on with the next step.

#include "foundation/Item.h"

#include <QColor>
#include <QDateTime>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class FixtureNotesSource;

namespace Fixtures {

// One sample memo.
struct Spec {
    struct Photo {
        QString label;
        QColor first;
        QColor second;
    };
    QDateTime at;
    ItemKind kind = ItemKind::text;
    std::optional<QString> text;
    std::optional<QString> transcript;
    bool pending = false;
    std::optional<QString> app;
    std::optional<QString> title;
    std::optional<QString> url;
    std::optional<Photo> photo;
    std::optional<double> voice;
    LinkStrength link = LinkStrength::strong;
    bool pin = false;
};

// The name of the marker file that tells a demo or throw-away data folder from the user's own.
inline const QString demoMarker = QStringLiteral(".orvalin-demo");

// hour:minute:00 on the Korea-time day of base, moved back by dayOffset Korea-time days.
QDateTime kstTime(const QDateTime& base, int dayOffset, int hour, int minute);
inline QDateTime kstTime(const QDateTime& base, int hour, int minute) {
    return kstTime(base, 0, hour, minute);
}

// A drawn stand-in for a screenshot: a diagonal gradient, a white plate and the label. One point is one
// pixel unless scale says otherwise. Without a GUI application (no fonts) the label is left out.
QImage picture(const QString& label, const QColor& first, const QColor& second,
               const QSize& size = QSize(1280, 800), qreal scale = 1);
void writePNG(const QImage& image, const QString& path);
// A silent AAC recording; on failure prints "writeSilentM4A: " and the reason and answers false.
bool writeSilentM4A(const QString& path, double seconds);

// The nine sample memos, in table order, as stored (after pinning).
QList<Item> populate(const QDateTime& now = QDateTime::currentDateTimeUtc());
// Imports the sample Apple Notes as of three days before now and records the Notes state.
std::shared_ptr<FixtureNotesSource> populateNotes(const QDateTime& now = QDateTime::currentDateTimeUtc());
// Writes the three sample sticky packages (into the data folder's "fixture-stickies" when no folder is
// given), back-dated; imports them when importNow. Answers the folder.
QString populateStickies(const QDateTime& now = QDateTime::currentDateTimeUtc(),
                         const std::optional<QString>& folder = std::nullopt, bool importNow = true);
// Dates the package's "TXT.rtf" and the package itself. Linux keeps no settable creation date: the
// modification date carries it.
void setStickyDate(const QString& package, const QDateTime& date);

// Marks a data folder as the demo edition's or a throw-away one (the only folders a demo reset empties).
void markDemoFolder(const QString& folder);
bool isDemoFolder(const QString& folder);

// Runs body with a fresh, private data folder named "orvalin-" + name + "-" + pid + a unique tail in the
// temporary folder; the data folder and the log point there while it runs, and it is removed afterwards.
void withTempStoreImpl(const QString& name, const std::function<void(const QString& folder)>& body);
template <typename T, typename F> T withTempStore(const QString& name, F&& body) {
    if constexpr (std::is_void_v<T>) {
        withTempStoreImpl(name, std::forward<F>(body));
    } else {
        std::optional<T> result;
        withTempStoreImpl(name, [&](const QString& folder) { result.emplace(body(folder)); });
        return std::move(*result);
    }
}

} // namespace Fixtures

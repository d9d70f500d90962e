#pragma once
// Sample data for tool runs: a throw-away data folder, the nine sample memos with their drawn screenshots
// and silent recordings, and the small drawing and sound helpers they share. Everything is written through
// the store, so the samples look on disk like memos the user made.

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

class FixtureNotesSource;

namespace Fixtures {

// hour:minute:00 on the Korea-time day of base, moved back by dayOffset calendar days.
QDateTime kstTime(const QDateTime& base, int dayOffset, int hour, int minute);
// A drawn stand-in for a screenshot: a diagonal gradient, a white panel and the label. Without a GUI
// application (no fonts) the label is left out.
QImage picture(const QString& label, const QColor& first, const QColor& second,
               const QSize& size = {1280, 800});
void writePNG(const QImage& image, const QString& path);
// A silent AAC recording; false (and a line on standard output) when it could not be written.
bool writeSilentM4A(const QString& path, double seconds);
// Creates the nine sample memos over three Korea-time days and returns them as stored, in table order.
QList<Item> populate(const QDateTime& now);
// Imports the sample Apple Notes as of three days before now and records the Notes import state; answers
// the source they came from.
std::shared_ptr<FixtureNotesSource> populateNotes(const QDateTime& now);

// Runs body with a fresh temporary data folder and log, then puts the previous ones back and removes it.
template <typename T>
T withTempStore(const QString& name, const std::function<T(const QString& folder)>& body);
QString beginTempStore(const QString& name);
void endTempStore(const QString& folder);

template <typename T>
T withTempStore(const QString& name, const std::function<T(const QString& folder)>& body) {
    const QString folder = beginTempStore(name);
    struct End {
        QString folder;
        ~End() { endTempStore(folder); }
    } end{folder};
    return body(folder);
}

} // namespace Fixtures

/*
 * Implements the Run harness. check prints a PASS or FAIL line and counts failures. The waits turn
 * the dispatch loop in 0.05-second slices until a wall-clock deadline. The clean-up and
 * before-summary lists run each step once.
 */
#include "selftest/Run.h"

#include "imports/NotesFixtureSource.h"
#include "platform/Dispatch.h"

#include <QDateTime>
#include <QLocale>

#include <cmath>

namespace SelfTest {

// Unless a test replaces it, the re-read checks use the sample fixture source.
Run::Run(Printer print) : reReadSource(&FixtureNotesSource::sample), print_(std::move(print)) {}

Run::~Run() {
    cleanUp();
}

bool Run::check(const QString& name, bool passed, const std::function<QString()>& detail) {
    QString line = (passed ? QStringLiteral("PASS ") : QStringLiteral("FAIL ")) + name;
    if (!passed) {
        ++failures_;
        line += QStringLiteral("  → ");
        if (detail)
            line += detail();
    }
    print_(line);
    return passed;
}

void Run::spinFor(double seconds) {
    // The deadline is fixed up front in milliseconds: spinFor(1.5) runs until 1500 ms after the
    // call.
    const qint64 end = QDateTime::currentMSecsSinceEpoch() + qint64(seconds * 1000.0);
    while (QDateTime::currentMSecsSinceEpoch() < end)
        Dispatch::runLoopFor(0.05);
}

void Run::waitCaught(int count, double limit) {
    const qint64 end = QDateTime::currentMSecsSinceEpoch() + qint64(limit * 1000.0);
    while (QDateTime::currentMSecsSinceEpoch() < end && caught.size() < count)
        Dispatch::runLoopFor(0.05);
}

void Run::onCleanUp(std::function<void()> step) {
    cleanUps_.push_back(std::move(step));
}

void Run::beforeSummary(std::function<void()> step) {
    beforeSummary_.push_back(std::move(step));
}

void Run::runBeforeSummary() {
    // The list is moved out before any step runs, so a step registered during this pass stays for
    // a later call instead of running now.
    auto steps = std::move(beforeSummary_);
    beforeSummary_.clear();
    for (auto& step : steps)
        step();
}

// Steps are taken from the back, so they run in the reverse order of their registration.
void Run::cleanUp() {
    // Taken off the list one by one, so a step is never run twice, even when a step itself fails.
    while (!cleanUps_.empty()) {
        auto step = std::move(cleanUps_.back());
        cleanUps_.pop_back();
        step();
    }
}

QString decimalText(double value) {
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    // Appends ".0" only to whole finite numbers: 12 becomes "12.0", while "4.6", "1e+20", inf and
    // nan stay as they are.
    if (std::isfinite(value) && !text.contains(u'.') && !text.contains(u'e'))
        text += QStringLiteral(".0");
    return text;
}

} // namespace SelfTest

#pragma once
// "--bench": times the store and the memo list and detail windows on a large synthetic data folder (the
// sample memos and 409 imported notes, one of them 340 KB) and prints three lines.

#include <QString>

#include <functional>

namespace Bench {

// The body of a synthetic note: syllables with spaces and line breaks, from `bytes` to bytes + 3 bytes of
// UTF-8 long. `uniform(low, high)` picks a whole number in [low, high]; without one, the global generator.
QString body(int bytes, const std::function<int(int, int)>& uniform = {});
// Milliseconds with one decimal, rounded half away from zero.
double roundedMs(double seconds);
// The element at count / 2 of the sorted list; -1.0 for an empty list.
double median(QList<double> values);

// Runs inside a temporary data folder; prints its lines through print.
void runBench(const std::function<void(const QString&)>& print);

} // namespace Bench

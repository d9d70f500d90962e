// The demo's seeded Ask history: the sample questions asked over the seeded memos and answered by the script.

#include "tooling/DemoData.h"

namespace DemoData {

void seedAskHistory(const QDateTime&) {}

} // namespace DemoData

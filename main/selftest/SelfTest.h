#pragma once
// The built-in self-test ("--selftest"): every check of the whole system in one fixed order on the GUI
// thread, one line each, then "ALL PASS" or the number of failures followed by " FAILED".

#include "selftest/Run.h"

#include <functional>
#include <vector>

namespace SelfTest {

// One stage: the checks of one group, in their order.
using Stage = std::function<void(Run&)>;

// The stages in the order the run executes them.
const std::vector<Stage>& stages();

// Sets up the scratch folder, the data folder, the log and the test configuration, runs the stages, prints
// the summary line and puts everything back. Answers the exit status: 0 when every check passed, else 1.
int run(const std::vector<Stage>& stages, const Printer& print);

} // namespace SelfTest

// The whole self-test, printed on standard output.
int selftest();

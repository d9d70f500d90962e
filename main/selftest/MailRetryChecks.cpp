#include "selftest/Stages.h"
namespace SelfTest::Stages {
void mailFailureRetryAndRepair(Run&) {}
} // namespace SelfTest::Stages

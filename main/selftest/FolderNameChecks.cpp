#include "selftest/Stages.h"
namespace SelfTest::Stages {
void folderNamesAndMigration(Run&) {}
} // namespace SelfTest::Stages

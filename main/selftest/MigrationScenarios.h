#pragma once
// The two storage-migration scenarios and the scratch data folder they each run in.

#include "selftest/Run.h"

#include <functional>

namespace SelfTest {

// Runs the body with the data folder switched to the scratch folder "migrate-" + name (emptied first), the
// item index and the move map forgotten before and after; puts the previous data folder back afterwards.
void withStore(Run& run, const QString& name, const std::function<void()>& body);
// A legacy data folder migrated once from the start: readable places and names, no file lost, old paths
// still found, stale stored folders of an older journal mended, a further run doing nothing.
void freshMigrationScenario(Run& run);
// A migration stopped after two folders and a third moved by hand without its journal entry: the next run
// finishes from the journal, every memo once, every file renamed, a further run doing nothing.
void resumeMigrationScenario(Run& run);

} // namespace SelfTest

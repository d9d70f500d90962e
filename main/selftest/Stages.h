#pragma once
// The stage functions, one per group of checks; SelfTest.cpp lists them in the order they run.

#include "selftest/Run.h"

namespace SelfTest::Stages {

// ScreenshotChecks.cpp: screenshot names, the wait for a file to stop growing, the attach rule. Takes `now`.
void screenshotNamesAndAttachRule(Run& run);
// StoreChecks.cpp: the item store, multi-line memos, the journal and the memo editor.
void storeJournalAndEditor(Run& run);

} // namespace SelfTest::Stages

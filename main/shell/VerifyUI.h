#pragma once
// A check of the windows over the data folder: the memo list and a detail window for every item are built
// and filled, never shown, and what they hold is compared with the store. Five report lines.

#include <QString>

#include <functional>

namespace VerifyUI {
// Answers the exit status (0).
int verifyUI(const std::function<void(const QString& line)>& print);
} // namespace VerifyUI

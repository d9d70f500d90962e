#pragma once
// The line a freshly started copy appends to a file to prove that it runs after an update's relaunch.

#include <QString>

namespace RelaunchProbe {
// "<time> relaunched <id> <version> build <build> at <bundle path> pid <pid>\n"
QString line();
// Appends the line to the file, or creates the file with it; failures are ignored.
void write(const QString& path);
} // namespace RelaunchProbe

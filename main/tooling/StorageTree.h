#pragma once
// The data folder as an indented tree, for the storage commands of the process entry.

#include <QString>

#include <functional>

namespace StorageTree {

// Receives each printed line (without its line feed); standard output when not given.
using Printer = std::function<void(const QString& line)>;
void printToStdout(const QString& line);

// Prints the folder's entries (names beginning with "." left out) in the file browser's order, one line
// each with its branch mark, and opens subfolders while depth is at least 1.
void tree(const QString& folder, const QString& prefix, int depth, const Printer& print = printToStdout);

// Runs the storage migration first when migrate is set and prints its report, then prints the data folder's
// name and its tree to depth 4. Answers the exit status.
int printStorageTree(bool migrate, const Printer& print = printToStdout);

} // namespace StorageTree

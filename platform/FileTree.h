#pragma once
// Removing a tree the application made, without ever reaching past it: a symbolic link is removed as a
// link, never followed, wherever it stands, so nothing outside the tree being removed is touched.

#include <QString>

// Removes whatever stands at path: a link (or any other file) as itself, a folder with everything inside
// it. Folders in the tree that do not let their owner in (an archive's read-only folders) are opened up
// first. True when nothing is left at path, also when nothing was there.
bool removeTree(const QString& path);

#pragma once
// Removing a tree the application made, without ever reaching past it: a symbolic link is removed as a
// link, never followed, wherever it stands, so nothing outside the tree being removed is touched.

#include <QString>

// Removes whatever stands at path: a link (or any other file) as itself, a folder with everything inside
// it. Folders in the tree that do not let their owner in (an archive's read-only folders) are opened up
// first. True when nothing is left at path, also when nothing was there.
bool removeTree(const QString& path);

// The path as the kernel reaches it: relative to the current folder, each "." and ".." taken where it
// stands and each symbolic link of its existing part followed (also one whose target is missing); the part
// past the last existing folder is taken as written, as making it would.
QString resolvedPath(const QString& path);
// Whether path, so resolved, lies inside folder, so resolved: the folder itself is not inside it, nor is a
// folder beside it whose name begins with the same letters.
bool liesInside(const QString& path, const QString& folder);

#pragma once
// Replacing a file whole: the new content goes to a temporary file that takes the old one's place only when
// every byte reached it. Qt 6.4's QSaveFile can report a commit as done when its buffered data never made it
// to disk (disk full, file-size limit), so the data is flushed and checked before the commit.

#include <QByteArray>
#include <QString>

// An empty text on success, else why not; the file at path is then as it was.
QString writeFileAtomically(const QString& path, const QByteArray& bytes);

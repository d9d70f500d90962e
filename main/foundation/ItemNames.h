#pragma once
// The readable folder layout: own memos by day and time, Apple Notes under their Notes folder, Stickies by
// their first line; the fixed file names inside a memo folder. Pure functions of the record and dataDir.

#include "foundation/Item.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace ItemFile {
inline const QString meta = QStringLiteral("meta.json");
inline const QString memo = QStringLiteral("메모.txt");
inline const QString transcript = QStringLiteral("받아쓴 글.txt");
inline const QString voice = QStringLiteral("음성.m4a");
inline const QString legacyMemo = QStringLiteral("note.txt");
inline const QString legacyTranscript = QStringLiteral("transcript.txt");
// "사진." + the extension in lower case ("png" when empty).
QString photo(const QString& extension);
// "그림 " + number + "." + the extension in lower case ("png" when empty).
QString image(int number, const QString& extension);
} // namespace ItemFile

namespace ItemNames {

// A file or folder name may hold at most this many bytes of UTF-8.
inline constexpr int maxNameBytes = 255;

struct IdHint {
    std::optional<QString> full;
    std::optional<QString> shortID;
};

// The item's readable folder (a path under the current data folder); nothing is created or checked.
QString folder(const Item& item, bool fullID = false);
QString shortID(const QString& id);
// One line fit to be a folder name: at most max characters and maxNameBytes bytes, or the fallback.
QString sanitize(const std::optional<QString>& text, int max, const QString& fallback);
std::optional<QString> firstLine(const std::optional<QString>& text);
QString kindWord(const Item& item);
// "HH.mm" in the machine's time zone.
QString hhmm(const QDateTime& date);
IdHint idHint(const QString& folderName);
// The longest prefix of whole user-perceived characters that fits in maxBytes bytes of UTF-8.
QString fitBytes(const QString& text, int maxBytes);

} // namespace ItemNames

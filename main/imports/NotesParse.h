#pragma once
// Reading Notes' AppleScript replies into folders and notes, the dates Notes writes (Korean or English)
// into instants, the names of Notes' trash folder, and the quoting of texts put into scripts.

#include "foundation/Dates.h"
#include "imports/AppleScriptReply.h"
#include "imports/NotesSource.h"

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>

#include <optional>

namespace NotesParse {

// The names Notes gives its trash folder, in seven languages.
const QSet<QString>& trashNames();
// Trimmed and composed, the name is one of trashNames() (exactly: case counts).
bool isTrashFolder(const QString& name);

// The items of a list reply; empty for none or a non-list.
QList<AppleEventDescriptor> list(const std::optional<AppleEventDescriptor>& reply);
std::optional<QString> string(const std::optional<AppleEventDescriptor>& reply);
bool boolean(const std::optional<AppleEventDescriptor>& reply);
std::optional<QDateTime> date(const std::optional<AppleEventDescriptor>& reply);
// A date as Notes writes it, Korean or English, read in the given time zone (the machine's by default).
std::optional<QDateTime> parseDate(const QString& text, const QString& timeZone = localZoneID());

// The folder-list reply: one (id, name, count) list per folder; trash folders left out.
QList<NoteFolder> folders(const AppleEventDescriptor& reply);
// The metadata reply (five parallel lists: ids, names, creation dates, modification dates, locked flags)
// with the optional parallel bodies, as records of the given folder.
QList<NoteRecord> records(const AppleEventDescriptor& reply, const std::optional<AppleEventDescriptor>& texts,
                          const QString& folderId, const QString& folder);

// The text as an AppleScript string literal: backslashes doubled, then double quotes escaped.
QString quote(const QString& text);

} // namespace NotesParse

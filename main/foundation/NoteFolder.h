#pragma once
// One Apple Notes folder: as a Notes source lists it (Notes' folder id, its name, its number of notes) and
// as the memo list groups imported notes (the folder key, the name shown, the number of notes in it).

#include <QString>

struct NoteFolder {
    QString id;
    QString name; // as given, not trimmed; may be empty
    int count = 0;

    bool operator==(const NoteFolder& other) const = default;
};

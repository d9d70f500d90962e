#pragma once
// The detail window's way to Notes through a Notes source: show a note, re-read it afterwards.

#include "browser/DetailWindow.h"
#include "imports/NotesSource.h"

#include <memory>

NotesHandOff notesHandOff(const std::shared_ptr<NotesSource>& source);

#pragma once
// The stage functions, one per group of checks; SelfTest.cpp lists them in the order they run.

#include "selftest/Run.h"

namespace SelfTest::Stages {

// ScreenshotChecks.cpp: screenshot names, the wait for a file to stop growing, the attach rule. Takes `now`.
void screenshotNamesAndAttachRule(Run& run);
// StoreChecks.cpp: the item store, multi-line memos, the journal and the memo editor.
void storeJournalAndEditor(Run& run);
// MailChecks.cpp: the per-memo mail and the summary request. Makes the photo-only copy of the Safari memo.
void immediateMailAndSummaryRequest(Run& run);
// SummaryChecks.cpp: reading the summary reply, the summary HTML and subject; then the summary schedule.
void summaryReplyAndMail(Run& run);
void summarySchedule(Run& run);
// ArchiveChecks.cpp: the memo list's days, previous and next, lengths. Stores a voice memo without a length.
void memoListDaysAndLengths(Run& run);
// DeleteChecks.cpp: delete, the legacy item and the per-memo mail switch. Leaves the deleted memo's copy and
// the legacy item.
void deleteLegacyAndImmediateSetting(Run& run);
// DetailChecks.cpp: the saved card, the detail window's header and source title, pins.
void savedCardDetailHeaderAndPins(Run& run);
// SearchChecks.cpp: the memo list's search; editing a stored memo's text and transcript. Leaves the Safari
// memo's edited text and the voice memo's edited transcript.
void searchAndEdits(Run& run);
// MenuChecks.cpp: the main menu's standard keys, the browser's front-tab reply, the hot keys' display text.
// Leaves the main menu installed.
void mainMenuBrowserAndHotKeys(Run& run);
// NotesChecks.cpp: reading Notes replies, importing and syncing a fixture source, imported notes in the
// summary and the memo list, the removal mark. Leaves imported notes in the scratch data folder.
void appleNotes(Run& run);
// AskChecks.cpp: Ask's terms, the picked memos and their limits, the request, reading replies, the pane's
// texts. Everything in memory.
void askRetrievalRequestAndAnswer(Run& run);
// DemoChecks.cpp: the demo edition's switches, its seed and reset in "demo-store" inside the scratch folder,
// its scripted answers. Sets the data folder back.
void demoEdition(Run& run);
// DetailLayoutChecks.cpp: the detail window's sizes, panes, margins and show-in-list button; which sidebar
// list holds a memo.
void detailLayoutAndShowInList(Run& run);
// ImportWindowChecks.cpp: the Notes import window's buttons, the memo list's title, re-reading an edited note
// (the run ends early without it), the item index. Leaves the re-read note, the index memo and a long note.
void importWindowNotesReReadAndIndex(Run& run);
// InlineEditChecks.cpp: inline editing and autosave, emptying a memo, a corrected transcript, read-only notes.
void inlineEditing(Run& run);
// StickiesChecks.cpp: reading sticky packages and importing them; then the sync, the summary, the memo list,
// read-only stickies and the removal mark. Sets the Stickies folder to the fixture folder for the rest of the
// run; leaves the imported stickies (the poster one deleted).
void stickiesReadingAndImport(Run& run);
void stickiesSyncSummaryListAndTombstone(Run& run);
// SidebarChecks.cpp: a burst of Stickies changes makes one re-read; the memo list's sidebar rows, totals,
// collapsed sections and import rows.
void stickiesWatchAndSidebar(Run& run);
// SourceTagChecks.cpp: source tags of list rows, a sticky's row, a sticky in the detail window. May import a
// picture sticky into the Stickies fixture folder.
void sourceTagsAndStickyDetail(Run& run);
// InputMethodChecks.cpp: input-method composition in the inline editor, a reload while editing, the edit
// box. Leaves two memos ("안녕 한글요" and "둘").
void inputMethodComposition(Run& run);
// AllListChecks.cpp: the All list's rows, count, order and source tags, and its time with 480 rows.
void allList(Run& run);
// ScreenshotLocationChecks.cpp: the screenshot-location choice on a stand-in setting and home folder, which
// stay installed for the rest of the run.
void screenshotLocation(Run& run);
// DesktopMoverChecks.cpp: moving Desktop screenshots, saving photos by link or copy, the screenshot watch.
void desktopMoverPhotoSaveAndWatch(Run& run);
// PreviousFolderChecks.cpp: the watch on the previous screenshot folder and the screenshot-location window.
// Leaves the stand-in setting without a location and the Desktop screenshots in the collecting folder.
void previousFolderWatchAndLocationWindow(Run& run);
// MailRetryChecks.cpp: undeliverable mail parked and retried, per-memo mail retried or dropped, and the
// repair of memos an old failed summary marked. Leaves the fake mail transport installed.
void mailFailureRetryAndRepair(Run& run);
// FolderNameChecks.cpp: readable folder names and renaming as content changes; then the two storage
// migration scenarios (MigrationScenarios.cpp), each in its own scratch data folder.
void folderNamesAndMigration(Run& run);
// ConfigRouteChecks.cpp: the configuration keys, the delivery route, the features line, the status menu and
// the Ask row by edition and keys; with no keys, no delivery and Claude's refusal. Works in "public-keys" in
// the scratch folder and sets the data folder, the configuration and the mail overrides back.
void configurationRouteMenusAndAskRow(Run& run);
// UpdateRuleChecks.cpp: the product name where users meet it, the updater's rules and the version feed.
// Installs the updater's in-memory preference store for the rest of the run.
void namesUpdateRulesAndFeed(Run& run);
// NoticeChecks.cpp: skipped versions and notices, the stored choices, the picture loader.
void skipsNoticesPrefsAndImages(Run& run);
// UpdateWindowChecks.cpp: the update and notice windows, never shown.
void updateAndNoticeWindows(Run& run);

} // namespace SelfTest::Stages

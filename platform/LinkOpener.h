#pragma once
// Links and files opened in other applications (a page, a mail link, a file or folder) start `xdg-open`
// through our own launcher, so that the program it starts holds nothing of ours beyond 0-2: Qt's launcher
// hands every descriptor without close-on-exec (the sound server's shared memory) to the browser.

class QUrl;

namespace LinkOpener {

// Makes QDesktopServices::openUrl use open() for the schemes we open, on an X11 or Wayland display. Once,
// after the application exists.
void install();

// Starts `xdg-open` with the URL as one argument, encoded as Qt's launcher gives it. Inside a flatpak or a
// snap, or where `xdg-open` is missing, the URL takes Qt's own way (the desktop portal, other launchers).
// Answers whether a program was started.
bool open(const QUrl& url);

} // namespace LinkOpener

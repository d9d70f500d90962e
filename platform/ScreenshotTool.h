#pragma once
// The running desktop's own screenshot tool: where it saves, where it keeps that setting (when it has one),
// and how it names its files in the user's language. This is what stands in for a system-wide screenshot
// setting on Linux.

#include "platform/DesktopSession.h"

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <optional>

enum class ScreenshotToolKind { none, gnomeShell, spectacle, xfceScreenshooter };

struct ScreenshotTool {
    ScreenshotToolKind kind = ScreenshotToolKind::none;

    // GNOME's shell, KDE's Spectacle, XFCE's screenshooter; none elsewhere.
    static ScreenshotTool forDesktop(DesktopKind desktop);
    static ScreenshotTool current() { return forDesktop(DesktopSession::current()); }

    // "gnome-shell", "spectacle", "xfce4-screenshooter", "none": for log lines.
    QString name() const;

    // The settings file holding the tool's folder; empty when it keeps none that we can write (GNOME always
    // saves to its own folder; an unknown tool is unknown).
    QString settingsFile() const;
    bool canBeTold() const { return !settingsFile().isEmpty(); }
    // The group and key of the folder in settingsFile(). Spectacle moved it with version 24.02: the form the
    // file already uses wins, else the installed version's.
    QString group() const;
    QString key() const;
    // The same for settings already read.
    QString groupIn(const QByteArray& settings) const;
    QString keyIn(const QByteArray& settings) const;

    // The key's raw text; none when the file or the key is missing.
    std::optional<QString> readRaw() const;
    // Writes the key's raw text (none removes it), every other line kept; atomically. Whether it was written.
    bool writeRaw(const std::optional<QString>& raw) const;
    // The raw text this tool keeps for a folder: a file:// address.
    QString rawFor(const QString& folder) const;

    // Where the tool saves when its setting is absent: GNOME: the pictures folder's translated
    // "Screenshots"; Spectacle and the screenshooter: the pictures folder (Spectacle 24.02 and later: its
    // "Screenshots"); none: the Desktop.
    QString defaultFolder() const;
    // The folder a raw value names (a file:// address or a path) when it exists, else defaultFolder().
    QString folderFor(const std::optional<QString>& raw) const;
    // The existing folder a raw value names, if any.
    static std::optional<QString> existingFolder(const QString& raw);

    // The languages the tool names its folder and files in, best first, as gettext picks them: GNOME Shell's
    // are those of its own environment (the session's, whatever this process was started with), this
    // process's where the shell of this session is not found; the other tools are started from the session
    // as we are.
    QStringList languages() const;
    // The environment of the running GNOME Shell of this user and session: a "gnome-shell" process of ours
    // whose session bus (else runtime folder) is not another than ours. None when there is none.
    static std::optional<QProcessEnvironment> gnomeShellEnvironment();

    // The start of the tool's file names in the user's language, beyond the English ones ("스크린샷" for
    // GNOME in Korean); empty when it has no translation.
    QStringList namePrefixes() const;
};

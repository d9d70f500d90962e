#pragma once
// Where screenshots are saved: the raw location setting behind a small store interface, resolved to a
// folder, and the user's choice between collecting them in one folder and keeping them on the Desktop.
// The original value is remembered on the first change so that it can be put back exactly.

#include "platform/ScreenshotTool.h"

#include <QString>

#include <memory>
#include <optional>

class FilePrefs;

// Reference-type stores of the raw location.
class ScreenshotPrefStore {
public:
    virtual ~ScreenshotPrefStore() = default;
    // The stored raw location; none when there is no key.
    virtual std::optional<QString> readLocation() = 0;
    // Stores a raw location (none removes the key); whether the store was written.
    virtual bool writeLocation(const std::optional<QString>& location) = 0;
    // Whether the store stands in for the system setting.
    virtual bool isFake() const = 0;
};

// The screenshot setting where the desktop's tool keeps none we can write (GNOME, unknown tools): a
// preferences file of its own in the config folder. GNOME's own folder is then watched and emptied into the
// chosen one; an unknown tool is pointed at it by hand.
class SystemScreenshotPrefs : public ScreenshotPrefStore {
public:
    static const QString appID;
    static const QString key;
    // $XDG_CONFIG_HOME/Orvalin/screencapture.json
    static QString path();

    std::optional<QString> readLocation() override;
    bool writeLocation(const std::optional<QString>& location) override;
    bool isFake() const override { return false; }
};

// The setting kept by the desktop's screenshot tool itself (KDE's Spectacle, XFCE's screenshooter): the raw
// value is the tool's own text (a file:// address), so that the original comes back exactly.
class ToolScreenshotPrefs : public ScreenshotPrefStore {
public:
    explicit ToolScreenshotPrefs(ScreenshotTool tool) : tool(tool) {}
    const ScreenshotTool tool;

    std::optional<QString> readLocation() override { return tool.readRaw(); }
    // A folder path is written as the tool's address for it; a raw value it gave us goes back as it was.
    bool writeLocation(const std::optional<QString>& location) override;
    bool isFake() const override { return false; }
};

// A JSON object of texts in a file of its own: the demo edition's and the self-test's stand-in.
class FileScreenshotPrefs : public ScreenshotPrefStore {
public:
    explicit FileScreenshotPrefs(QString url, bool fake = true);

    const QString url;
    // writeLocation calls made on this object.
    int writes = 0;
    const bool fake;

    std::optional<QString> readLocation() override;
    bool writeLocation(const std::optional<QString>& location) override;
    bool isFake() const override { return fake; }
    bool hasKey() const;
};

namespace ScreenshotLocation {

// Substitutes for the store and the home folder (window renders, self-test); none in normal use.
inline std::shared_ptr<ScreenshotPrefStore> storeOverride;
inline std::optional<QString> homeOverride;

// The desktop's screenshot tool; none under a substitute store or home (renders, self-test) and in the demo
// edition, which keep a setting of their own with the Desktop as its default.
ScreenshotTool tool();
std::shared_ptr<ScreenshotPrefStore> store();
QString home();
// Where screenshots go when nobody changed the setting: the tool's own default folder (for a tool with a
// settings file, the folder it used before our first change); the Desktop when no tool is known.
QString desktop();
// The folder offered for collecting: GNOME's own screenshot folder, else Pictures/Screenshots.
QString recommended();
// The folder of a tool that cannot be told where to save (GNOME), which is watched and emptied into the
// chosen folder; none otherwise.
std::optional<QString> untoldToolFolder();
bool isFake();
bool isChosen();
// Whether the user chose where screenshots go; none while the state that says so cannot be read for a passing
// reason, which says nothing of the choice.
std::optional<bool> chosen();
bool changedBefore();
// Whether the last choice in the location window kept the tool's own folder where that folder is also the
// recommended one (GNOME's): both of the window's rows then stand for one folder, and only this tells which
// was chosen. Kept beside the setting in screencapture.json.
bool toolFolderKept();
void setToolFolderKept(bool kept);

struct Choice {
    enum class Kind { Collect, Desktop };
    Kind kind = Kind::Desktop;
    QString folder; // the collect folder

    static Choice collect(const QString& folder) { return {Kind::Collect, folder}; }
    static Choice desktop() { return {Kind::Desktop, {}}; }
    bool operator==(const Choice& other) const {
        return kind == other.kind && (kind == Kind::Desktop || folder == other.folder);
    }
};

struct ApplyResult {
    QString folder;
    // The location differed from the one in force and the new value was written.
    bool wrote = false;
    int moved = 0;
    int moveFailed = 0;
    int memosUpdated = 0;
    // The location differed, but the setting could not be written: nothing changed.
    bool writeFailed = false;
    bool operator==(const ApplyResult&) const = default;
};

// The folder screenshots go to now.
QString currentFolder();
// The folder the setting names, also while it does not exist (then currentFolder() is the default one);
// none when the setting names none.
std::optional<QString> chosenFolder();
QString resolve(const std::optional<QString>& raw);
bool same(const QString& a, const QString& b);
ApplyResult apply(const Choice& choice, bool moveDesktopScreenshots);
std::optional<QString> restore();
QString displayPath(const QString& folder);

} // namespace ScreenshotLocation

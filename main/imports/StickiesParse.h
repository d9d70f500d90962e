#pragma once
// Where the Stickies application keeps its notes, and the three file operations on them: listing the sticky
// packages of a folder, reading one package into text and pictures, and writing a package (for the
// self-test, the renders and the demo edition). All synchronous; none of them logs.

#include <QByteArray>
#include <QDateTime>
#include <QImage>
#include <QList>
#include <QString>

#include <optional>
#include <utility>

namespace StickiesConfig {
// The Stickies application's data folder under the home folder; computed once.
const QString& realFolder();
// Replaces every other choice while set (the self-test and the renders point it at their fixtures).
inline std::optional<QString> folderOverride;
// The override; else "demo-stickies" in the data folder in the demo edition; else the real folder.
QString folder();
} // namespace StickiesConfig

// One sticky package found in the folder.
struct StickyFile {
    QString name; // the entry name, extension included (see entryName); imported items are keyed by it
    QString url;  // the folder with the name appended
    QDateTime modified;
    QDateTime created;
    bool operator==(const StickyFile& other) const = default;
};

// What was read from one package.
struct StickyContent {
    struct Image {
        QString name; // its extension tells the picture's format
        QByteArray data;
    };
    QString text; // attachment marks removed, trimmed
    QList<Image> images;
};

struct StickiesError {
    enum class Kind { failed, denied, missing };
    Kind kind = Kind::failed;
    QString message; // the failure's description, for failed only

    static StickiesError failed(const QString& message) { return {Kind::failed, message}; }
    static StickiesError denied() { return {Kind::denied, {}}; }
    static StickiesError missing() { return {Kind::missing, {}}; }
    // "missing", "denied", or the failure's own description.
    QString description() const;
    bool operator==(const StickiesError& other) const = default;
};

// A value or the reader's error.
template <typename T> struct StickiesOutcome {
    std::optional<T> value;
    StickiesError error;

    StickiesOutcome(T v) : value(std::move(v)) {}
    StickiesOutcome(StickiesError e) : error(std::move(e)) {}
    bool ok() const { return value.has_value(); }
};

namespace StickiesParse {
// The largest text file or picture a package may hold; more is not a sticky.
inline constexpr qint64 maxFileBytes = 64 * 1024 * 1024;

// The ".rtfd" entries of the folder, in listing order.
StickiesOutcome<QList<StickyFile>> list(const QString& folder);
// The text and pictures of one package.
StickiesOutcome<StickyContent> read(const QString& package);
// Writes a package holding the text and, when given, the picture as "picture.png", replacing what was there.
bool writeFixture(const QString& package, const QString& text, const std::optional<QImage>& image = {});

// An entry name as text without losing a byte: valid UTF-8 as it reads, each byte of what is not valid as a
// lone surrogate U+DC80–U+DCFF, which no valid name decodes to. entryBytes gives the bytes back, also of a
// whole path holding such a name.
QString entryName(const QByteArray& bytes);
QByteArray entryBytes(const QString& name);
// Whether a folder entry's name (its bytes, which need not be valid UTF-8) is a sticky's package.
bool isPackageName(const QByteArray& name);

// A picture name taken from a package: one plain entry name, never a path or a link out of it.
bool isSafeEntryName(const QString& name);
// The extension a picture is stored under: the name's own when it is a short word of letters and digits
// (lower-cased), else "png".
QString pictureExtension(const QString& name);
} // namespace StickiesParse

#pragma once
// One key of a desktop program's "key=value" settings file (KDE and XFCE style, with [group] headers),
// read and rewritten so that every other line stays as it was, byte for byte.

#include <QByteArray>
#include <QString>

#include <optional>

namespace IniText {

// The raw text after "=" of key in group (empty group: the lines before the first header); none when the
// key is not there.
std::optional<QString> value(const QByteArray& text, const QString& group, const QString& key);

// The text with key set to value, or removed when value is none. A new key goes after the group's last
// entry; a missing group is added at the end. Removing the last key of a group takes the group's header
// (and the blank line before it) away too, so that setting and removing a key gives the text back.
QByteArray withValue(const QByteArray& text, const QString& group, const QString& key,
                     const std::optional<QString>& value);

} // namespace IniText

#pragma once
// Writes the rich text of a sticky package: plain text in one font, and optionally one picture kept beside
// the text in the package. What RtfReader reads back. Plain C++, like the reader.

#include <optional>
#include <string>
#include <string_view>

namespace Rtf {

struct PictureRef {
    std::string name; // the picture's file name inside the package (UTF-8)
    int width = 0;    // in points
    int height = 0;
};

// The document for a UTF-8 text (line feeds become paragraphs); the picture, when given, follows the text.
std::string write(std::string_view utf8Text, const std::optional<PictureRef>& picture = std::nullopt);

} // namespace Rtf

#pragma once
// A reader for the rich text inside sticky packages: plain text and the pictures it holds, nothing of the
// formatting. Plain C++ with ICU for the code pages, so the fuzzer can build it on its own.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Rtf {

struct Attachment {
    enum class Kind {
        file,    // a picture kept beside the text in the package, named by `name`
        embedded // a picture held in the text itself; `name` is "png" or "jpeg", `data` its bytes
    };
    Kind kind = Kind::file;
    std::string name; // UTF-8
    std::string data;
};

struct Document {
    // UTF-8; every attachment stands in it as one U+FFFC, in the order of `attachments`.
    std::string text;
    std::vector<Attachment> attachments;
};

// Nothing when the bytes do not begin an RTF document. Never fails otherwise: what it cannot read it skips.
std::optional<Document> read(std::string_view rtf);

} // namespace Rtf

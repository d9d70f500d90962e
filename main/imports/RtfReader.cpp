#include "imports/RtfReader.h"

#include <unicode/ucnv.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>

namespace Rtf {
namespace {

// Deeper nesting than this is counted but not followed: no real document comes near it.
constexpr int maxDepth = 2000;

// Where the characters of the current group go: put() writes to doc.text only for text, to
// graphicName for nextGraphic, and drops them for every other destination.
enum class Dest {
    text,        // visible text
    skip,        // a destination whose content is not text (tables, info, starred unknowns)
    fontTable,   // font numbers and their character sets
    pict,        // an embedded picture
    nextGraphic, // a picture kept beside the text, named by the group's text
};

// The state one brace level carries; openGroup copies the parent, so a child inherits destination,
// uc and code page, and popping the child restores the parent's.
struct Group {
    Dest dest = Dest::text;
    int uc = 1;                      // fallback characters after \uN
    int codePage = 0;                // of the current font; 0 means the document's
    int font = -1;                   // inside the font table: the entry being read
    int blip = 0;                    // 1 PNG, 2 JPEG
    bool swallowPlaceholder = false; // the next character stands for the attachment just read
};

// Encodes one code point as one to four UTF-8 bytes; for example U+FFFC gives EF BF BC (0xE0|0xF,
// 0x80|0x3F, 0x80|0x3C).
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// The Windows code page a font's \fcharset stands for (0 when it names none of them).
int codePageOfCharset(int charset) {
    // Any other charset returns 0, and \fcharset then stores nothing for the font, which leaves it
    // on the document's code page.
    switch (charset) {
    case 0:
        return 1252;
    case 77:
        return 10000;
    case 128:
        return 932;
    case 129:
        return 949;
    case 134:
        return 936;
    case 136:
        return 950;
    case 161:
        return 1253;
    case 162:
        return 1254;
    case 163:
        return 1258;
    case 177:
        return 1255;
    case 178:
        return 1256;
    case 186:
        return 1257;
    case 204:
        return 1251;
    case 222:
        return 874;
    case 238:
        return 1250;
    default:
        return 0;
    }
}

// The code pages whose trail byte may fall in the ASCII range; literal() uses this to keep such a
// byte with its lead byte instead of reading it as text.
bool isDoubleByte(int codePage) {
    return codePage == 932 || codePage == 936 || codePage == 949 || codePage == 950;
}

// Caches one ICU converter per code page for the parser's lifetime, failed lookups included
// (stored as null), and closes the open ones on destruction.
class Converters {
public:
    ~Converters() {
        for (auto& [page, converter] : open)
            if (converter)
                ucnv_close(converter);
    }
    // Decodes bytes of a code page; an unknown page is read as Windows Latin 1.
    std::u16string decode(const std::string& bytes, int codePage) {
        UConverter* converter = get(codePage);
        // A page that cannot be opened falls back to 1252; if even that fails, each byte becomes
        // the UTF-16 unit of the same value.
        if (!converter)
            converter = get(1252);
        std::u16string out;
        if (!converter) {
            for (unsigned char b : bytes)
                out += char16_t(b);
            return out;
        }
        // Each pending run is decoded on its own, so state left from an earlier run is cleared
        // first.
        ucnv_reset(converter);
        // Room for two UTF-16 units per input byte plus four; the string is shrunk afterwards to
        // the count written.
        out.resize(bytes.size() * 2 + 4);
        UErrorCode status = U_ZERO_ERROR;
        const int32_t n = ucnv_toUChars(converter, reinterpret_cast<UChar*>(out.data()), int32_t(out.size()),
                                        bytes.data(), int32_t(bytes.size()), &status);
        // Any conversion error turns the whole run into a single U+FFFD.
        if (U_FAILURE(status))
            return u"\uFFFD";
        out.resize(size_t(n));
        return out;
    }

private:
    // Tries the names a page may have in ICU, in order: windows-N (macintosh for 10000, UTF-8 for
    // 65001), then cpN, then ibm-N; 437 tries windows-437, cp437, ibm-437. The result, null
    // included, is cached so each page is looked up once.
    UConverter* get(int codePage) {
        const auto found = open.find(codePage);
        if (found != open.end())
            return found->second;
        UConverter* converter = nullptr;
        const std::string names[] = {
            codePage == 10000   ? std::string("macintosh")
            : codePage == 65001 ? std::string("UTF-8")
                                : "windows-" + std::to_string(codePage),
            "cp" + std::to_string(codePage),
            "ibm-" + std::to_string(codePage),
        };
        for (const std::string& name : names) {
            UErrorCode status = U_ZERO_ERROR;
            converter = ucnv_open(name.c_str(), &status);
            if (U_SUCCESS(status) && converter)
                break;
            converter = nullptr;
        }
        open[codePage] = converter;
        return converter;
    }
    std::map<int, UConverter*> open;
};

bool isLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Words whose group holds no visible text.
bool isSkippedDestination(std::string_view word) {
    // Exact, case-sensitive match by linear search.
    static const std::string_view words[] = {
        "colortbl",
        "stylesheet",
        "info",
        "header",
        "headerl",
        "headerr",
        "headerf",
        "footer",
        "footerl",
        "footerr",
        "footerf",
        "footnote",
        "nonshppict",
        "fldinst",
        "listtable",
        "listoverridetable",
        "revtbl",
        "rsidtbl",
        "generator",
        "themedata",
        "colorschememapping",
        "latentstyles",
        "datastore",
        "xmlnstbl",
        "filetbl",
        "pgdsctbl",
        "mmathPr",
        "object",
        "objdata",
        "bkmkstart",
        "bkmkend",
        "xe",
        "tc",
        "txe",
        "template",
        "private",
        "userprops",
        "docvar",
        "expandedcolortbl",
        "bin",
        "title",
        "subject",
        "author",
        "operator",
        "keywords",
        "comment",
        "doccomm",
        "company",
        "category",
        "annotation",
        "atnid",
        "atnauthor",
        "pn",
        "pntxta",
        "pntxtb",
    };
    return std::find(std::begin(words), std::end(words), word) != std::end(words);
}

class Parser {
public:
    explicit Parser(std::string_view in) : in(in) {}

    Document run() {
        stack.push_back(Group{});
        // The opening brace was checked by the caller; parsing starts inside it.
        pos = in.find('{') + 1;
        // Stops at the end of the input or when the outermost group closes and the stack empties;
        // anything after the final brace is ignored.
        while (pos < in.size() && !stack.empty()) {
            const char c = in[pos];
            if (c == '{') {
                ++pos;
                // Pending bytes are decoded before the brace, under the code page they were read
                // with, since the new group may change it.
                flushBytes();
                openGroup();
            } else if (c == '}') {
                ++pos;
                flushBytes();
                closeGroup();
            } else if (c == '\\') {
                ++pos;
                controlWord();
            } else if (c == '\r' || c == '\n' || c == '\0') {
                ++pos;
            } else {
                ++pos;
                literal(c);
            }
        }
        // Bytes still pending when the input ends without its closing brace are decoded too.
        flushBytes();
        return std::move(doc);
    }

private:
    Group& top() { return stack.back(); }

    int codePage() { return top().codePage ? top().codePage : documentCodePage; }

    void openGroup() {
        // Past maxDepth an opening brace only raises overflow, and the matching closing braces
        // lower it again before any real group is popped, so the stack stays in step with the
        // braces.
        if (int(stack.size()) >= maxDepth) {
            ++overflow;
            return;
        }
        // A brace ends the fallback of a \uN: what follows it is text of its own.
        ucSkip = 0;
        // The child starts from the parent's state but with no placeholder to swallow and no
        // font-table entry being read.
        Group child = top();
        child.swallowPlaceholder = false;
        child.font = -1;
        if (child.dest == Dest::pict || child.dest == Dest::nextGraphic)
            child.dest = Dest::skip; // a picture's own sub-groups are properties
        stack.push_back(child);
        // A star read before this brace does not carry into the new group; only a \* inside the
        // group marks its destination.
        starred = false;
    }

    void closeGroup() {
        if (overflow > 0) {
            --overflow;
            return;
        }
        ucSkip = 0;
        starred = false;
        // Copied before the pop, which would leave a reference to the top dangling.
        const Group closed = top();
        stack.pop_back();
        if (closed.dest == Dest::pict) {
            // A picture becomes an attachment only when its format was PNG or JPEG and it held
            // data; either way the collected bytes and any half-read byte are reset.
            if (closed.blip != 0 && !pictData.empty()) {
                doc.attachments.push_back(
                    {Attachment::Kind::embedded, closed.blip == 1 ? "png" : "jpeg", std::move(pictData)});
                putMark();
            }
            pictData.clear();
            nibble = -1;
        } else if (closed.dest == Dest::nextGraphic) {
            // The name read in the group is trimmed of spaces and tabs at both ends; an empty name
            // still gives a file attachment.
            std::string name = std::move(graphicName);
            graphicName.clear();
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
                name.pop_back();
            while (!name.empty() && (name.front() == ' ' || name.front() == '\t'))
                name.erase(name.begin());
            doc.attachments.push_back({Attachment::Kind::file, std::move(name), {}});
            putMark();
        }
    }

    // The attachment's mark in the text; the character that stands for it in the enclosing group is dropped.
    void putMark() {
        // The mark belongs to the visible text whatever group the picture sat in (a \shppict wrapper, say).
        appendUtf8(doc.text, U'\uFFFC');
        // Set on the group the picture closed into, so put() drops the next character there if it
        // is U+00AC or U+FFFC.
        if (!stack.empty())
            top().swallowPlaceholder = true;
    }

    void controlWord() {
        if (pos >= in.size())
            return;
        const char c = in[pos];
        // Not a letter: a one-character control symbol such as \' or \*.
        if (!isLetter(c)) {
            ++pos;
            controlSymbol(c);
            return;
        }
        const size_t start = pos;
        // However long, a word is one word: none of its letters may leak into the text.
        while (pos < in.size() && isLetter(in[pos]))
            ++pos;
        const std::string_view word = in.substr(start, pos - start);
        bool hasParam = false;
        long long param = 0;
        bool negative = false;
        if (pos < in.size() && in[pos] == '-' && pos + 1 < in.size() && in[pos + 1] >= '0' &&
            in[pos + 1] <= '9') {
            negative = true;
            ++pos;
        }
        while (pos < in.size() && in[pos] >= '0' && in[pos] <= '9') {
            hasParam = true;
            if (param < 100000000000LL)
                param = param * 10 + (in[pos] - '0');
            ++pos;
        }
        // One space after a word is its delimiter, not text.
        if (pos < in.size() && in[pos] == ' ')
            ++pos;
        if (negative)
            param = -param;
        const int value = int(std::clamp<long long>(param, INT_MIN, INT_MAX));
        word_(word, hasParam, value);
    }

    void controlSymbol(char c) {
        switch (c) {
        case '\'': {
            // \' needs two hex digits; otherwise the symbol is dropped and the characters after it
            // are read as text.
            int hi = pos < in.size() ? hexValue(in[pos]) : -1;
            int lo = pos + 1 < in.size() ? hexValue(in[pos + 1]) : -1;
            if (hi < 0 || lo < 0)
                return;
            pos += 2;
            // \'e9 gives the byte 0xE9, decoded later in the current code page.
            byte(char(hi * 16 + lo));
            return;
        }
        case '*':
            starred = true;
            return;
        case '\\':
        case '{':
        case '}':
            literal(c);
            return;
        case '~':
            character(U'\u00A0');
            return;
        case '_':
            character(U'\u2011');
            return;
        case '\r':
        case '\n':
            character(U'\n');
            return;
        case '\t':
            character(U'\t');
            return;
        default: // \- optional hyphen, \: index subentry, \| formula: nothing visible
            countFallback();
            return;
        }
    }

    void word_(std::string_view word, bool hasParam, int value) {
        // The star applies only to the word right after it.
        const bool wasStarred = starred;
        starred = false;
        Group& g = top();
        // Handled before any destination test because its N bytes must be stepped over in every
        // group; they are kept only inside a picture. N is capped at the bytes left, and a missing
        // or non-positive N skips nothing.
        if (word == "bin") {
            flushBytes();
            const size_t n = hasParam && value > 0 ? std::min<size_t>(size_t(value), in.size() - pos) : 0;
            if (g.dest == Dest::pict)
                pictData.append(in.substr(pos, n));
            pos += n;
            return;
        }
        // Every other word is ignored inside a skipped group, so the group stays skipped until it
        // closes.
        if (g.dest == Dest::skip)
            return;
        if (word == "u") {
            flushBytes();
            if (ucSkip > 0) { // a \u inside another's fallback is part of that fallback
                --ucSkip;
                return;
            }
            unit(char16_t(uint16_t(value < 0 ? value + 65536 : value)));
            ucSkip = std::max(0, g.uc);
            return;
        }
        flushBytes();
        // Any other control word inside a fallback counts as one fallback character.
        if (ucSkip > 0) {
            --ucSkip;
            return;
        }
        // In the font table only \f, \fcharset and \cpg matter; both of the last two write the
        // same entry, so the later one wins.
        if (g.dest == Dest::fontTable) {
            if (word == "f" && hasParam)
                g.font = value;
            else if (word == "fcharset" && g.font >= 0) {
                if (const int page = codePageOfCharset(value))
                    fontCodePages[g.font] = page;
            } else if (word == "cpg" && g.font >= 0 && value > 0)
                fontCodePages[g.font] = value;
            return;
        }
        // In a picture only the format words matter; a format other than PNG or JPEG resets blip
        // to 0, so the picture is dropped when its group closes.
        if (g.dest == Dest::pict) {
            if (word == "pngblip")
                g.blip = 1;
            else if (word == "jpegblip")
                g.blip = 2;
            else if (word == "emfblip" || word == "wmetafile" || word == "macpict" || word == "dibitmap" ||
                     word == "wbitmap" || word == "pmmetafile")
                g.blip = 0;
            return;
        }
        if (word == "uc") {
            // Kept within 0 to 16 fallback characters.
            g.uc = std::clamp(value, 0, 16);
            return;
        }
        if (word == "ansicpg") {
            if (value > 0)
                documentCodePage = value;
            return;
        }
        if (word == "mac") {
            documentCodePage = 10000;
            return;
        }
        if (word == "pc") {
            documentCodePage = 437;
            return;
        }
        if (word == "pca") {
            documentCodePage = 850;
            return;
        }
        // Selecting a font switches the group to that font's code page; a font with no known page
        // goes back to the document's (0).
        if (word == "f" && g.dest == Dest::text) {
            const auto found = fontCodePages.find(value);
            g.codePage = found != fontCodePages.end() ? found->second : 0;
            return;
        }
        if (word == "fonttbl") {
            g.dest = Dest::fontTable;
            return;
        }
        if (word == "pict") {
            g.dest = Dest::pict;
            g.blip = 0;
            pictData.clear();
            nibble = -1;
            return;
        }
        if (word == "NeXTGraphic") {
            g.dest = Dest::nextGraphic;
            graphicName.clear();
            graphicNameDone = false;
            return;
        }
        if (word == "shppict" || word == "fldrslt")
            return; // transparent: their content is read where it stands
        // Any starred word not handled above, and every listed destination, makes the whole group
        // skipped.
        if (wasStarred || isSkippedDestination(word)) {
            g.dest = Dest::skip;
            return;
        }
        if (g.dest == Dest::nextGraphic) {
            graphicNameDone = true; // \width, \height and the like follow the name
            return;
        }
        // Words not matched here, such as formatting words, leave no trace in the text.
        if (word == "par" || word == "line" || word == "row" || word == "sect" || word == "page" ||
            word == "softline")
            text(U'\n');
        else if (word == "tab" || word == "cell")
            text(U'\t');
        else if (word == "emdash")
            text(U'\u2014');
        else if (word == "endash")
            text(U'\u2013');
        else if (word == "emspace")
            text(U'\u2003');
        else if (word == "enspace")
            text(U'\u2002');
        else if (word == "qmspace")
            text(U'\u2005');
        else if (word == "bullet")
            text(U'\u2022');
        else if (word == "lquote")
            text(U'\u2018');
        else if (word == "rquote")
            text(U'\u2019');
        else if (word == "ldblquote")
            text(U'\u201C');
        else if (word == "rdblquote")
            text(U'\u201D');
        else if (word == "zwj")
            text(U'\u200D');
        else if (word == "zwnj")
            text(U'\u200C');
        else if (word == "ltrmark")
            text(U'\u200E');
        else if (word == "rtlmark")
            text(U'\u200F');
    }

    // A fallback character after \uN counts down instead of being read.
    void countFallback() {
        if (ucSkip > 0)
            --ucSkip;
    }

    void literal(char c) {
        // Font names and skipped content never reach the text.
        if (top().dest == Dest::skip || top().dest == Dest::fontTable)
            return;
        // Picture data is hex text: each pair of hex digits makes one byte and other characters
        // are ignored, so "8 9" gives 0x89.
        if (top().dest == Dest::pict) {
            const int v = hexValue(c);
            if (v < 0)
                return;
            if (nibble < 0) {
                nibble = v;
            } else {
                pictData += char(nibble * 16 + v);
                nibble = -1;
            }
            return;
        }
        const auto u = static_cast<unsigned char>(c);
        // In code page 932, a pending lead byte 0x82 followed by a literal @ (0x40) keeps the @ as
        // its trail byte instead of text.
        if (u >= 0x80 || (!pending.empty() && isDoubleByte(pendingCodePage) && u >= 0x40)) {
            byte(c); // raw 8-bit text, or the trail byte of a double-byte character
            return;
        }
        flushBytes();
        if (ucSkip > 0) {
            --ucSkip;
            return;
        }
        // Control characters other than tab are dropped.
        if (c == '\t')
            text(U'\t');
        else if (u >= 0x20)
            text(char32_t(u));
    }

    void byte(char b) {
        const Dest d = top().dest;
        if (d == Dest::skip || d == Dest::fontTable || d == Dest::pict)
            return;
        if (ucSkip > 0) {
            flushBytes();
            --ucSkip;
            return;
        }
        const int page = codePage();
        // A change of code page ends the run, so each run is decoded in the page it was read in.
        if (!pending.empty() && page != pendingCodePage)
            flushBytes();
        pendingCodePage = page;
        pending += b;
    }

    void flushBytes() {
        if (pending.empty())
            return;
        const std::u16string decoded = converters.decode(pending, pendingCodePage);
        pending.clear();
        for (char16_t u : decoded)
            unit(u);
    }

    // One UTF-16 code unit of text; surrogate pairs are joined, a lone half becomes U+FFFD.
    void unit(char16_t u) {
        // D83D then DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high half followed by
        // anything else puts U+FFFD, then the new unit is read normally.
        if (highSurrogate) {
            const char16_t high = *highSurrogate;
            highSurrogate.reset();
            if (u >= 0xDC00 && u <= 0xDFFF) {
                put(0x10000 + ((char32_t(high) - 0xD800) << 10) + (char32_t(u) - 0xDC00));
                return;
            }
            put(U'\uFFFD');
        }
        if (u >= 0xD800 && u <= 0xDBFF) {
            highSurrogate = u;
            return;
        }
        if (u >= 0xDC00 && u <= 0xDFFF) {
            put(U'\uFFFD');
            return;
        }
        put(u);
    }

    void character(char32_t c) {
        flushBytes();
        if (ucSkip > 0) {
            --ucSkip;
            return;
        }
        text(c);
    }

    // Any other character ends a surrogate pair that never got its second half.
    void text(char32_t c) {
        if (highSurrogate) {
            highSurrogate.reset();
            put(U'\uFFFD');
        }
        put(c);
    }

    void put(char32_t c) {
        Group& g = top();
        // Text in a NeXTGraphic group forms the attachment's name until a control word ends it.
        if (g.dest == Dest::nextGraphic) {
            if (!graphicNameDone)
                appendUtf8(graphicName, c);
            return;
        }
        if (g.dest != Dest::text)
            return;
        // The first character clears the flag whether or not it was the placeholder.
        if (g.swallowPlaceholder) {
            g.swallowPlaceholder = false;
            if (c == U'\u00AC' || c == U'\uFFFC')
                return;
        }
        // NUL code points never reach the text.
        if (c == 0)
            return;
        appendUtf8(doc.text, c);
    }

    std::string_view in;
    size_t pos = 0;
    std::vector<Group> stack;
    // Opening braces past maxDepth whose closing brace has not yet come.
    int overflow = 0;
    bool starred = false;
    int ucSkip = 0;
    int documentCodePage = 1252;
    std::map<int, int> fontCodePages;
    // Undecoded 8-bit bytes, all read in pendingCodePage.
    std::string pending;
    int pendingCodePage = 1252;
    std::optional<char16_t> highSurrogate;
    std::string pictData;
    // The first hex digit of a picture byte, or -1 when none is waiting.
    int nibble = -1;
    std::string graphicName;
    bool graphicNameDone = false;
    Converters converters;
    Document doc;
};

} // namespace

std::optional<Document> read(std::string_view rtf) {
    size_t start = 0;
    // A UTF-8 byte order mark and leading spaces, tabs and line breaks are stepped over before the
    // header check.
    if (rtf.substr(0, 3) == "\xEF\xBB\xBF")
        start = 3;
    while (start < rtf.size() &&
           (rtf[start] == ' ' || rtf[start] == '\r' || rtf[start] == '\n' || rtf[start] == '\t'))
        ++start;
    // Case-sensitive, and the version number is not looked at, so {\rtf1 and {\rtfx both pass.
    if (rtf.substr(start, 5) != "{\\rtf")
        return std::nullopt;
    return Parser(rtf.substr(start)).run();
}

} // namespace Rtf

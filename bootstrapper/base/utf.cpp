/*
 * Converts text between UTF-8 and UTF-16 one code point at a time, without calling the system.
 * Reading UTF-8 goes through a single decoder that returns a length, with 0 for malformed bytes;
 * its callers differ in what they do with that 0: fail, put in U+FFFD, or pass it on. No state is
 * kept between calls.
 */
#include "base/utf.h"

namespace kestrova {

namespace {

// Decodes one code point at s[i]; returns its length, or 0 when the bytes there are not UTF-8.
size_t decodeOne(std::string_view text, size_t i, char32_t& cp) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char c = s[i];
    size_t len;
    if (c < 0x80) {
        cp = c;
        return 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
        cp = c & 0x1F;
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        cp = c & 0x0F;
        len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
        cp = c & 0x07;
        len = 4;
    } else {
        // A continuation byte, C0 or C1 (overlong by nature) and F5 to FF (past U+10FFFF) cannot
        // start a sequence.
        return 0;
    }
    // Tested before the loop, so that a sequence cut off by the end of the text is not read past
    // it.
    if (i + len > text.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) return 0;
        // For C3 A9 the lead leaves 3, and 3 << 6 | 0x29 gives U+00E9.
        cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    return len;
}

void appendUtf16(std::u16string& out, char32_t cp) {
    if (cp >= 0x10000) {
        // U+1F600 leaves 0xF600: its upper bits 0x3D give D83D, its low ten bits 0x200 give DE00.
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

}  // namespace

std::optional<std::u16string> utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // Enough for any input: no UTF-8 byte yields more than one UTF-16 unit.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        const size_t len = decodeOne(text, i, cp);
        // The length is tested first, because cp may be unset when it is 0.
        if (len == 0 || cp == 0) return std::nullopt;
        appendUtf16(out, cp);
        i += len;
    }
    return out;
}

std::u16string utf16FromUtf8Lossy(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp;
        size_t len = decodeOne(text, i, cp);
        if (len == 0) {
            cp = 0xFFFD;
            // Skipping a single byte keeps a good character after a broken lead: E2 41 becomes
            // U+FFFD and "A".
            len = 1;
        }
        appendUtf16(out, cp);
        i += len;
    }
    return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        // A high surrogate at the very end has no partner to read and falls through to the
        // replacement below.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        appendUtf8(out, cp);
    }
    return out;
}

size_t utf8SequenceLength(std::string_view text, size_t i) {
    char32_t cp;
    return i < text.size() ? decodeOne(text, i, cp) : 0;
}

// Surrogates are not rejected here; utf16ToUtf8 replaces them before it calls.
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace kestrova

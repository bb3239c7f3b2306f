/*
 * Small text helpers: trimming, ASCII case folding, hex digits and the comparison of version
 * numbers. Trimming knows Unicode white space and decodes UTF-8 just far enough to recognise it;
 * case folding leaves bytes outside A to Z alone. A version comparison parses both texts
 * completely first, then compares the numbers, and looks at the pre-release identifiers only when
 * the numbers are equal.
 */
#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

namespace kestrova {

namespace {

char lowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool isSpaceCodePoint(char32_t c) {
    switch (c) {
        case U'\t':
        case U'\n':
        case U'\v':
        case U'\f':
        case U'\r':
        case U' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Length of the white space character that starts at `s`, or 0.
size_t spaceAtFront(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    if (b(0) < 0x80) return isSpaceCodePoint(b(0)) ? 1 : 0;
    if (s.size() >= 2 && (b(0) & 0xE0) == 0xC0 && (b(1) & 0xC0) == 0x80) {
        // The bytes C2 A0 give (2 << 6) | 0x20 = 0xA0, a no-break space of length 2.
        return isSpaceCodePoint(((b(0) & 0x1F) << 6) | (b(1) & 0x3F)) ? 2 : 0;
    }
    if (s.size() >= 3 && (b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80) {
        // E3 80 80 gives 0x3000, a space of length 3. No space in the list needs four bytes.
        return isSpaceCodePoint(((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)) ? 3
                                                                                              : 0;
    }
    return 0;
}

// Length of the white space character that ends `s`, or 0.
size_t spaceAtBack(std::string_view s) {
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        const std::string_view tail = s.substr(s.size() - len);
        const auto lead = static_cast<unsigned char>(tail[0]);
        if ((lead & 0xC0) == 0x80) continue;  // inside a character: look further back
        // The space must fill the whole tail: a blank followed by a stray continuation byte gives
        // 1 against a length of 2, so nothing is trimmed.
        return spaceAtFront(tail) == len ? len : 0;
    }
    return 0;
}

}  // namespace

// Returns a view into the caller's text, which must outlive it. Text that is all white space gives
// an empty view.
std::string_view trimSpace(std::string_view text) {
    while (size_t n = spaceAtFront(text)) text.remove_prefix(n);
    while (size_t n = spaceAtBack(text)) text.remove_suffix(n);
    return text;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
    }
    return true;
}

// Returns -1 for a character that is not a hex digit.
int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string toLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lowerAscii(c);
    return out;
}

namespace {

struct ParsedVersion {
    std::vector<std::uint64_t> numbers;
    // These are views into the parsed text, so a ParsedVersion must not outlive it.
    std::vector<std::string_view> identifiers;  // of the pre-release, after the "-"
};

// A whole number that fits 64 bits, digits only.
std::optional<std::uint64_t> wholeNumber(std::string_view text) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // from_chars stops at the first non-digit, so the end is checked to refuse "1a"; a number too
    // large for 64 bits sets ec.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

bool isIdentifierChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// Splits at the first "-", so later ones belong to the identifiers: "1.2.0-rc.1" gives the numbers
// 1, 2, 0 and the identifiers "rc" and "1". An empty element, a leading "v" or a "+" makes the
// whole text invalid.
std::optional<ParsedVersion> parseVersion(std::string_view text) {
    ParsedVersion v;
    const size_t dash = text.find('-');
    std::string_view numbers = text.substr(0, dash);
    if (dash != std::string_view::npos) {
        // Identifiers between dots, none empty, as semantic versioning writes them.
        std::string_view suffix = text.substr(dash + 1);
        for (;;) {
            const size_t dot = suffix.find('.');
            const std::string_view id = suffix.substr(0, dot);
            if (id.empty() || !std::all_of(id.begin(), id.end(), isIdentifierChar)) {
                return std::nullopt;
            }
            const bool numeric =
                std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
            // An oversized number is refused here, because compareIdentifiers would otherwise take
            // it for text.
            if (numeric && !wholeNumber(id)) return std::nullopt;
            v.identifiers.push_back(id);
            if (dot == std::string_view::npos) break;
            suffix.remove_prefix(dot + 1);
        }
    }
    for (;;) {
        const size_t dot = numbers.find('.');
        const auto n = wholeNumber(numbers.substr(0, dot));
        if (!n) return std::nullopt;
        v.numbers.push_back(*n);
        if (dot == std::string_view::npos) break;
        numbers.remove_prefix(dot + 1);
    }
    return v;
}

// One pre-release identifier against another: numbers as numbers and before any text, texts
// byte for byte.
int compareIdentifiers(std::string_view a, std::string_view b) {
    const auto x = wholeNumber(a), y = wholeNumber(b);
    if (x && y) return *x < *y ? -1 : *x > *y ? 1 : 0;
    if (x || y) return x ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

// Returns -1, 0 or 1 as a is earlier than, equal to or later than b, and nullopt when either text
// is not a valid version.
std::optional<int> compareVersions(std::string_view a, std::string_view b) {
    const auto va = parseVersion(a), vb = parseVersion(b);
    if (!va || !vb) return std::nullopt;
    const size_t n = std::max(va->numbers.size(), vb->numbers.size());
    for (size_t i = 0; i < n; ++i) {
        // Missing numbers count as 0, so "1.2" equals "1.2.0".
        const std::uint64_t x = i < va->numbers.size() ? va->numbers[i] : 0;
        const std::uint64_t y = i < vb->numbers.size() ? vb->numbers[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    const auto& ia = va->identifiers;
    const auto& ib = vb->identifiers;
    // A pre-release comes before its release.
    if (ia.empty() != ib.empty()) return ia.empty() ? 1 : -1;
    for (size_t i = 0; i < ia.size() && i < ib.size(); ++i) {
        // The first difference decides: "rc.2" comes before "rc.10", because 2 and 10 compare as
        // numbers.
        if (const int c = compareIdentifiers(ia[i], ib[i]); c != 0) return c;
    }
    // Equal as far as both go: the one with more identifiers is the later.
    if (ia.size() != ib.size()) return ia.size() < ib.size() ? -1 : 1;
    return 0;
}

}  // namespace kestrova

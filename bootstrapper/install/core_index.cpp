/*
 * Turns the text of a member index into checked data in one pass over its lines, and turns a
 * parsed member into the form the zip code works with. The archive line has to come before the
 * members, because each member's record is checked against the archive size as soon as it is
 * parsed. The helpers for single fields and members return an error text or nothing, and
 * parseCoreIndex adds the line number. Records are compared with each other only after the end
 * line, when all of them are known.
 */
#include "install/core_index.h"

#include <algorithm>
#include <optional>

#include "base/strfmt.h"
#include "base/text.h"

namespace kestrova {

namespace {

constexpr std::string_view kFormatLine = "kestrova-core-index-v1";
constexpr std::uint64_t kLocalHeaderLen = 30;
// A local header's name and extra field have 16-bit lengths; a ZIP64 data descriptor with its
// signature is 24 bytes. A record longer than that and its data is not one record.
constexpr std::uint64_t kMaxRecordOverhead = kLocalHeaderLen + 0xFFFF + 0xFFFF + 24;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;
constexpr size_t kMemberFields = 12;

// Gives %llu the exact type it expects, whichever type std::uint64_t is on the platform.
unsigned long long ull(std::uint64_t v) {
    return static_cast<unsigned long long>(v);
}

Error lineError(size_t line, const std::string& what) {
    return makeError(strfmt("index line %llu: %s", ull(line), what.c_str()), ErrorKind::Invalid);
}

// Decimal digits, "0" or without a leading zero, at most `max`; an error text or nothing.
std::optional<std::string> parseDecimal(std::string_view field, const char* name, std::uint64_t max,
                                        std::uint64_t& out) {
    if (field.empty() ||
        !std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return strfmt("%s is not a decimal number", name);
    }
    if (field.size() > 1 && field[0] == '0') return strfmt("%s has a leading zero", name);
    std::uint64_t v = 0;
    for (const char c : field) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // The test comes before the multiplication, so v never passes max or wraps. With max 65535
        // and v 6553, a digit 5 gives (65535 - 5) / 10 = 6553 and is taken; a digit 6 gives 6552
        // and is refused. This needs max to be at least 9, or max - digit would wrap.
        if (v > (max - digit) / 10) {
            return strfmt("%s is out of range (at most %llu)", name, ull(max));
        }
        v = v * 10 + digit;
    }
    // Written only on success: after an error text the caller's value is unchanged.
    out = v;
    return std::nullopt;
}

// True for empty text too, so callers test the length or emptiness themselves.
bool isLowerHex(std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool isSha256Hex(std::string_view s) {
    return s.size() == 64 && isLowerHex(s);
}

// Expects hex digits in an even number, which the caller has checked; a lone last digit would be
// dropped without an error.
std::string hexDecode(std::string_view hex) {
    std::string out;
    out.reserve(hex.size() / 2);
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(hexDigitValue(hex[i]) * 16 + hexDigitValue(hex[i + 1]));
    }
    return out;
}

// The stored name's %XX escapes (either case) undone; nothing when one is broken.
std::optional<std::string> unescapeName(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // An escape needs three characters, itself included: "%4" at the end leaves two and fails,
        // while "%41" gives 4 * 16 + 1 = 65, the byte 'A'. The subtraction cannot wrap, as i is
        // below the size.
        if (text.size() - i < 3) return std::nullopt;
        const int hi = hexDigitValue(text[i + 1]), lo = hexDigitValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// The fields of a member line after "member ": eleven ended by one space each, the name the
// rest.
std::optional<std::string> parseMemberLine(std::string_view rest, CoreIndexMember& m) {
    std::string_view f[kMemberFields];
    // Two spaces in a row make an empty field, which the checks below refuse, except just before
    // the name: there the second space belongs to the name. On an error m may be partly filled,
    // and the caller discards it.
    for (size_t i = 0; i + 1 < kMemberFields; ++i) {
        const size_t space = rest.find(' ');
        if (space == std::string_view::npos) {
            return strfmt("a member line has %llu fields, not %llu", ull(i + 1),
                          ull(kMemberFields));
        }
        f[i] = rest.substr(0, space);
        rest.remove_prefix(space + 1);
    }
    // Not searched for spaces, since a stored name may contain them.
    f[kMemberFields - 1] = rest;

    constexpr std::uint64_t u16 = 0xFFFF, u32 = 0xFFFFFFFF, u64 = UINT64_MAX;
    // The table below writes through 64-bit pointers, so the narrower fields are parsed into these
    // first; their limits in the table make the later casts lossless.
    std::uint64_t method = 0, versionMadeBy = 0, flags = 0, externalAttrs = 0;
    const struct {
        std::string_view field;
        const char* name;
        std::uint64_t max;
        std::uint64_t* out;
    } numbers[] = {
        {f[0], "record offset", u64, &m.recordOffset},
        {f[1], "record length", u64, &m.recordLength},
        {f[2], "method", u16, &method},
        {f[4], "compressed size", u64, &m.compressedSize},
        {f[5], "uncompressed size", u64, &m.uncompressedSize},
        {f[6], "version made by", u16, &versionMadeBy},
        {f[7], "flags", u16, &flags},
        {f[8], "external attributes", u32, &externalAttrs},
    };
    for (const auto& n : numbers) {
        if (auto fault = parseDecimal(n.field, n.name, n.max, *n.out)) return fault;
    }
    m.method = static_cast<std::uint16_t>(method);
    m.versionMadeBy = static_cast<std::uint16_t>(versionMadeBy);
    m.flags = static_cast<std::uint16_t>(flags);
    m.externalAttrs = static_cast<std::uint32_t>(externalAttrs);

    if (f[3].size() != 8 || !isLowerHex(f[3])) return "crc32 is not 8 lower-case hex digits";
    // Relies on crc32 being 0 in a fresh member. Each digit shifts in four bits, so eight fill the
    // 32 bits exactly: "0000001f" gives 0x1F.
    for (const char c : f[3]) {
        m.crc32 = (m.crc32 << 4) | static_cast<std::uint32_t>(hexDigitValue(c));
    }

    if (!isSha256Hex(f[9])) return "content sha256 is not 64 lower-case hex digits";
    m.sha256 = std::string(f[9]);

    const std::string_view extra = f[10];
    if (extra != "-") {
        if (extra.empty() || !isLowerHex(extra)) {
            return "central extra is neither - nor lower-case hex";
        }
        if (extra.size() % 2 != 0) return "central extra has an odd number of hex digits";
        // At most 131070 digits, which is 65535 bytes: the length field of a zip extra field has
        // 16 bits.
        if (extra.size() / 2 > 0xFFFF) return "central extra is longer than a zip entry holds";
        m.centralExtra = hexDecode(extra);
    }

    if (f[11].empty()) return "stored name is empty";
    auto name = unescapeName(f[11]);
    if (!name) return "stored name has a % not followed by two hex digits";
    // Measured after unescaping, because an escaped byte takes three characters in the line but
    // one in the archive.
    if (name->size() > 0xFFFF) return "stored name is longer than a zip entry holds";
    m.storedName = std::move(*name);
    return std::nullopt;
}

// What the central directory's own rules refuse, and a record that cannot hold its data.
std::optional<std::string> checkMember(const CoreIndexMember& m, std::uint64_t archiveSize) {
    // The offset is tested first so that the subtraction cannot wrap, and the two numbers are not
    // added, as their sum could overflow. In an archive of 1000 bytes, a record at 900 may be 100
    // bytes long, not 101.
    if (m.recordOffset > archiveSize || m.recordLength > archiveSize - m.recordOffset) {
        return "record outside the archive";
    }
    // Again the length first, to keep the subtraction from wrapping: a record of 130 bytes has
    // room for at most 100 compressed bytes after its fixed header.
    if (m.recordLength < kLocalHeaderLen || m.compressedSize > m.recordLength - kLocalHeaderLen) {
        return strfmt("record too short for its %llu compressed bytes", ull(m.compressedSize));
    }
    // The test above has shown that compressedSize is the smaller number. The most allowed beside
    // the data is 30 + 65535 + 65535 + 24 = 131124 bytes.
    if (m.recordLength - m.compressedSize > kMaxRecordOverhead) {
        return "record longer than one member's record can be";
    }
    if (m.method == kMethodStored && m.compressedSize != m.uncompressedSize) {
        return "stored member's sizes differ";
    }
    if (m.method == kMethodDeflated && !deflateCanYield(m.compressedSize, m.uncompressedSize)) {
        return strfmt("declares %llu bytes, more than its %llu compressed bytes can hold",
                      ull(m.uncompressedSize), ull(m.compressedSize));
    }
    return std::nullopt;
}

// Sorted by offset, each record ends at or before the next begins; two entries on one record
// overlap too. `lines` holds each member's line number.
Status checkNoOverlap(const std::vector<CoreIndexMember>& members,
                      const std::vector<size_t>& lines) {
    // Positions are sorted instead of the members, which keeps the index in its own order and lets
    // one position find both the member and its line. The sort is stable, so of two records at one
    // offset the later line is the one reported.
    std::vector<size_t> order(members.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return members[a].recordOffset < members[b].recordOffset;
    });
    // Comparing neighbours is enough: if each record ends by the start of the next, it ends before
    // all later ones too. After a record at 0 with length 100, the next may start at 100 but not
    // at 99.
    for (size_t i = 1; i < order.size(); ++i) {
        const CoreIndexMember& prev = members[order[i - 1]];
        // Both lie inside the archive, so the sum does not overflow.
        if (prev.recordOffset + prev.recordLength > members[order[i]].recordOffset) {
            return std::unexpected(lineError(
                lines[order[i]],
                strfmt("record overlaps the record of line %llu", ull(lines[order[i - 1]]))));
        }
    }
    return {};
}

}  // namespace

Result<CoreIndex> parseCoreIndex(std::string_view text, const CoreIndexLimits& limits) {
    if (text.size() > limits.maxBytes) {
        return std::unexpected(
            makeError(strfmt("index: %llu bytes, more than the %llu an index may have",
                             ull(text.size()), ull(limits.maxBytes)),
                      ErrorKind::Invalid));
    }
    CoreIndex index;
    std::vector<size_t> memberLines;
    size_t lineNo = 0;
    bool ended = false;
    // Reads lineNo when it is called, so the counter must already stand on the line being refused.
    const auto fail = [&](const std::string& what) {
        return std::unexpected(lineError(lineNo, what));
    };
    while (!text.empty()) {
        ++lineNo;
        // Even an empty line after "end" is refused here.
        if (ended) return fail("text after the end line");
        const size_t eol = text.find('\n');
        // Catches an index cut off inside a line, whose last name could otherwise pass as a
        // shorter one.
        if (eol == std::string_view::npos) return fail("the last line has no line end");
        const std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol + 1);
        for (const char c : line) {
            if (c == '\r') return fail("carriage return (lines end with LF alone)");
            // Plain char may be signed, and bytes from 0x80 up, which names may hold, would then
            // count as below 0x20.
            const auto u = static_cast<unsigned char>(c);
            if (u < 0x20 || u == 0x7F) return fail(strfmt("raw control byte 0x%02X", u));
        }

        if (lineNo == 1) {
            if (line != kFormatLine) {
                return fail(strfmt("not a %.*s index", static_cast<int>(kFormatLine.size()),
                                   kFormatLine.data()));
            }
        } else if (lineNo == 2) {
            const size_t first = line.find(' ');
            const size_t second =
                first == std::string_view::npos ? first : line.find(' ', first + 1);
            // Exactly two spaces are required. A missing second space is tested before second + 1
            // is used, as npos + 1 would wrap to 0 and search from the start. With no space at
            // all, substr takes the whole line and the second test refuses it.
            if (line.substr(0, first) != "archive" || second == std::string_view::npos ||
                line.find(' ', second + 1) != std::string_view::npos) {
                return fail("expected \"archive <size> <sha256>\"");
            }
            std::uint64_t size = 0;
            // The limit is INT64_MAX because the size is kept signed. It also bounds every record
            // accepted later, so record offsets and ends fit a signed 64-bit number.
            if (auto fault = parseDecimal(line.substr(first + 1, second - first - 1),
                                          "archive size", INT64_MAX, size)) {
                return fail(*fault);
            }
            const std::string_view sha = line.substr(second + 1);
            if (!isSha256Hex(sha)) return fail("archive sha256 is not 64 lower-case hex digits");
            index.archiveSize = static_cast<std::int64_t>(size);
            index.archiveSha256 = std::string(sha);
        } else if (line == "end") {
            ended = true;
        } else if (line.starts_with("member ")) {
            // Tested before parsing, so the list never grows past the limit.
            if (index.members.size() == limits.maxMembers) {
                return fail(strfmt("more than %llu members", ull(limits.maxMembers)));
            }
            CoreIndexMember m;
            if (auto fault = parseMemberLine(line.substr(7), m)) return fail(*fault);
            if (auto fault = checkMember(m, static_cast<std::uint64_t>(index.archiveSize))) {
                return fail(*fault);
            }
            index.members.push_back(std::move(m));
            // Kept in step with index.members: the same position in both belongs to one member,
            // which checkNoOverlap relies on.
            memberLines.push_back(lineNo);
        } else {
            return fail("expected a member line or the end line");
        }
    }
    if (!ended) {
        // The text ran out early, so the error names the line that should have come next: 1 for
        // empty text, 2 when only the format line was there.
        ++lineNo;
        if (lineNo == 1) return fail("empty, not an index");
        return fail(lineNo == 2 ? "missing the archive line" : "missing the end line");
    }
    if (auto st = checkNoOverlap(index.members, memberLines); !st) {
        return std::unexpected(st.error());
    }
    return index;
}

// The name is set first because the mode is worked out from it. recordEnd and nextRecord are not
// filled in here; a caller that needs them sets them, as stageChangedMembers does.
ZipMember zipMemberOf(const CoreIndexMember& member) {
    ZipMember z;
    z.name = zipMemberName(member.storedName, member.flags, member.centralExtra);
    z.mode = zipMemberMode(member.versionMadeBy, member.externalAttrs, z.name);
    z.versionMadeBy = member.versionMadeBy;
    z.flags = member.flags;
    z.method = member.method;
    z.crc32 = member.crc32;
    z.externalAttrs = member.externalAttrs;
    z.compressedSize = member.compressedSize;
    z.uncompressedSize = member.uncompressedSize;
    z.localHeaderOffset = member.recordOffset;
    return z;
}

}  // namespace kestrova

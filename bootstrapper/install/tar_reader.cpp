/*
 * Inflates a gzip file into one forward stream of bytes and cuts that into tar headers and entry
 * data. openTarGz checks the gzip header and hands the open state to a TarGzReader; next() then
 * passes over the rest of the current entry, gathers metadata entries, and records how much data
 * read() may give out. Both draw on gzRead, which refills the input and joins gzip members. The
 * stream cannot go back, so an entry's data must be read before next() is called again.
 */
#include "install/tar_reader.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <map>
#include <vector>

#include "base/strfmt.h"
#include "install/positional_file.h"

namespace kestrova {

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kInputBufferSize = 64 * 1024;
// Long names and PAX records are held in memory; nothing sane comes near this.
constexpr std::int64_t kMaxMetaSize = 1 << 20;

Error tarError(const char* what) {
    return makeError(strfmt("tar: %s", what), ErrorKind::Invalid);
}
Error gzipError(const char* what) {
    return makeError(strfmt("gzip: %s", what), ErrorKind::Invalid);
}

bool isZeroBlock(const std::array<char, kBlock>& b) {
    return std::all_of(b.begin(), b.end(), [](char c) { return c == 0; });
}

std::string_view field(const std::array<char, kBlock>& b, size_t off, size_t len) {
    return {b.data() + off, len};
}

// A NUL-terminated text field.
std::string textField(std::string_view f) {
    // Without a NUL, find gives npos and min picks the whole field, so a name filling all 100
    // bytes is kept entire.
    return std::string(f.substr(0, std::min(f.find('\0'), f.size())));
}

// Octal with optional leading and trailing spaces or NULs, or base-256 when the high bit of
// the first byte is set.
std::optional<std::int64_t> parseNumber(std::string_view f) {
    if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) {
        // The value starts in the second byte, so a first byte carrying any further bits is
        // refused.
        if (static_cast<unsigned char>(f[0]) != 0x80) return std::nullopt;  // negative
        std::uint64_t v = 0;
        for (size_t i = 1; i < f.size(); ++i) {
            // Below 2^55, a shift by 8 plus one byte stays below 2^63 and fits the signed result.
            if (v >> 55) return std::nullopt;
            v = (v << 8) | static_cast<unsigned char>(f[i]);
        }
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    size_t i = 0;
    while (i < f.size() && (f[i] == ' ' || f[i] == '\0')) ++i;
    std::int64_t v = 0;
    for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
        // Below 2^60, v * 8 + 7 still fits in 63 bits.
        if (v >> 60) return std::nullopt;
        v = v * 8 + (f[i] - '0');
    }
    // After the digits, padding alone may follow. "0000644" and a NUL gives 420; a blank field
    // gives 0.
    for (; i < f.size(); ++i) {
        if (f[i] != ' ' && f[i] != '\0') return std::nullopt;
    }
    return v;
}

// The sum is taken with the checksum field itself counted as eight spaces. Both sums are tried
// because some old tar writers added the bytes as signed chars, which differs once a byte is above
// 127.
bool checksumMatches(const std::array<char, kBlock>& b) {
    const auto stored = parseNumber(field(b, 148, 8));
    if (!stored) return false;
    std::int64_t unsignedSum = 0;
    std::int64_t signedSum = 0;
    for (size_t i = 0; i < kBlock; ++i) {
        const bool inChecksum = i >= 148 && i < 156;
        unsignedSum += inChecksum ? ' ' : static_cast<unsigned char>(b[i]);
        signedSum += inChecksum ? ' ' : static_cast<signed char>(b[i]);
    }
    return *stored == unsignedSum || *stored == signedSum;
}

// Records "<length> <key>=<value>\n".
Status parsePax(std::string_view data, std::map<std::string, std::string>& out) {
    while (!data.empty()) {
        const size_t sp = data.find(' ');
        if (sp == std::string_view::npos || sp == 0 || sp > 20)
            return std::unexpected(tarError("invalid PAX record"));
        size_t len = 0;
        for (size_t i = 0; i < sp; ++i) {
            if (data[i] < '0' || data[i] > '9')
                return std::unexpected(tarError("invalid PAX record"));
            len = len * 10 + static_cast<size_t>(data[i] - '0');
        }
        // The length counts the whole record, itself and the newline included. For "17
        // path=dir/file\n", sp is 2 and the text taken is 17 - 2 - 2 = 13 characters,
        // "path=dir/file". Requiring len > sp + 1 keeps that subtraction from wrapping below zero.
        if (len <= sp + 1 || len > data.size() || data[len - 1] != '\n') {
            return std::unexpected(tarError("invalid PAX record"));
        }
        const std::string_view rec = data.substr(sp + 1, len - sp - 2);
        const size_t eq = rec.find('=');
        if (eq == std::string_view::npos || eq == 0)
            return std::unexpected(tarError("invalid PAX record"));
        // A later record replaces an earlier one with the same key, also across several global
        // entries.
        out[std::string(rec.substr(0, eq))] = std::string(rec.substr(eq + 1));
        data.remove_prefix(len);
    }
    return {};
}

// Kinds whose size field says nothing about data that follows.
bool isHeaderOnlyType(char t) {
    return t == '1' || t == '2' || t == '3' || t == '4' || t == '5' || t == '6';
}

}  // namespace

// Must stay at one address once inflation has started: zlib keeps pointers back to zs and gzHead,
// and zs.next_in points into input. The reader therefore holds it by unique_ptr, and moving a
// reader moves just that pointer.
struct TarGzState {
    PositionalFile file;
    // Where the next refill reads; ahead of the inflater by the zs.avail_in bytes it has not taken
    // yet.
    std::int64_t fileOffset = 0;
    std::vector<char> input;
    z_stream zs{};
    // Set once inflateInit2 has succeeded, so the destructor ends only a stream that was started.
    bool zsReady = false;
    bool gzipEnded = false;  // the last gzip member ended and no input follows
    gz_header gzHead{};      // filled by zlib while the first member's header is read

    std::int64_t entryLeft = 0;     // data bytes of the current entry not yet read
    std::int64_t entryPadding = 0;  // bytes after the data up to the next block
    bool archiveEnded = false;
    // Kept across calls of next(), unlike the records of a single entry.
    std::map<std::string, std::string> globalPax;

    ~TarGzState() {
        if (zsReady) inflateEnd(&zs);
    }
};

namespace {

// Overwrites the whole buffer, so it may be called only when avail_in is 0, or unread input is
// lost. If avail_in is still 0 afterwards, the file has ended.
Status fillInput(TarGzState& s) {
    auto n = readAt(s.file, s.fileOffset, s.input);
    if (!n) return std::unexpected(n.error());
    s.fileOffset += static_cast<std::int64_t>(*n);
    s.zs.next_in = reinterpret_cast<Bytef*>(s.input.data());
    s.zs.avail_in = static_cast<uInt>(*n);
    return {};
}

// Decompressed bytes; 0 only at the end of the last gzip member.
Result<size_t> gzRead(TarGzState& s, std::span<char> buf) {
    if (s.gzipEnded || buf.empty()) return 0;
    s.zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    s.zs.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
    const uInt outStart = s.zs.avail_out;
    // inflate may take in header or trailer bytes and put out nothing, so it is repeated until at
    // least one byte appears; a return of 0 would be taken for the end.
    while (s.zs.avail_out == outStart) {
        if (s.zs.avail_in == 0) {
            if (auto st = fillInput(s); !st) return std::unexpected(st.error());
        }
        // Noted before the call: the end of the file is not yet an error, as the inflater may
        // still hold output. Only when it can make no progress without input is the stream cut
        // short.
        const bool noInput = s.zs.avail_in == 0;
        const int rc = inflate(&s.zs, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            // Another gzip member may follow; it continues the same stream.
            if (s.zs.avail_in == 0) {
                if (auto st = fillInput(s); !st) return std::unexpected(st.error());
            }
            if (s.zs.avail_in == 0) {
                // Bytes put out by this same call are still returned; the 0 comes with the next
                // call.
                s.gzipEnded = true;
                break;
            }
            // Keeps the gzip-only mode and the unread input, so what follows must be another gzip
            // member.
            inflateReset(&s.zs);
        } else if (rc == Z_BUF_ERROR && noInput) {
            return std::unexpected(gzipError("unexpected end of file"));
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            return std::unexpected(gzipError(s.zs.msg ? s.zs.msg : "invalid compressed data"));
        }
    }
    return outStart - s.zs.avail_out;
}

// Reads exactly buf.size() bytes; `atEnd` (when given) reports a clean end before the first.
Status gzReadFull(TarGzState& s, std::span<char> buf, bool* atEnd = nullptr) {
    size_t got = 0;
    while (got < buf.size()) {
        auto n = gzRead(s, buf.subspan(got));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) {
            // An end is clean only before the first byte and for a caller that asked. The flag is
            // never cleared here, so the caller must set it to false beforehand.
            if (got == 0 && atEnd) {
                *atEnd = true;
                return {};
            }
            return std::unexpected(tarError("unexpected end of archive"));
        }
        got += *n;
    }
    return {};
}

// Skipping has to inflate the bytes, since a gzip stream cannot be seeked; an archive cut off
// inside a skipped entry is thus noticed.
Status gzSkip(TarGzState& s, std::int64_t count) {
    std::array<char, 16 * 1024> scratch{};
    while (count > 0) {
        const size_t step = static_cast<size_t>(std::min<std::int64_t>(count, scratch.size()));
        if (auto st = gzReadFull(s, std::span(scratch).first(step)); !st) return st;
        count -= static_cast<std::int64_t>(step);
    }
    return {};
}

// For 1300 bytes, 1300 % 512 is 276 and the padding 236. The outer modulo turns 512 into 0 for
// sizes that already fill their blocks, such as 1024.
std::int64_t paddingFor(std::int64_t size) {
    return (static_cast<std::int64_t>(kBlock) - size % static_cast<std::int64_t>(kBlock)) %
           static_cast<std::int64_t>(kBlock);
}

// The data of a long-name or PAX entry, whose header was just read.
Result<std::string> readMeta(TarGzState& s, std::int64_t size) {
    // Checked before the allocation, because the size comes from the archive.
    if (size > kMaxMetaSize) return std::unexpected(tarError("metadata entry too large"));
    std::string data(static_cast<size_t>(size), '\0');
    if (auto st = gzReadFull(s, data); !st) return std::unexpected(st.error());
    if (auto st = gzSkip(s, paddingFor(size)); !st) return std::unexpected(st.error());
    return data;
}

}  // namespace

TarGzReader::TarGzReader(std::unique_ptr<TarGzState> state) : state_(std::move(state)) {}
// A moved-from reader has no state, and next() and read() dereference it unchecked; it may only be
// assigned to or destroyed.
TarGzReader::TarGzReader(TarGzReader&&) noexcept = default;
TarGzReader& TarGzReader::operator=(TarGzReader&&) noexcept = default;
TarGzReader::~TarGzReader() = default;

Result<TarGzReader> openTarGz(std::string_view path) {
    auto file = openPositionalFile(path);
    if (!file) return std::unexpected(file.error());
    auto s = std::make_unique<TarGzState>();
    s->file = std::move(*file);
    s->input.resize(kInputBufferSize);
    // Adding 16 makes zlib accept the gzip format alone; MAX_WBITS allows the largest window.
    if (inflateInit2(&s->zs, 16 + MAX_WBITS) != Z_OK) {
        return std::unexpected(gzipError("cannot start inflation"));
    }
    s->zsReady = true;
    if (auto st = fillInput(*s); !st) return std::unexpected(st.error());
    if (s->zs.avail_in < 2 || static_cast<unsigned char>(s->input[0]) != 0x1f ||
        static_cast<unsigned char>(s->input[1]) != 0x8b) {
        return std::unexpected(gzipError("invalid header"));
    }
    // Reading the header now makes a damaged one fail at open.
    if (inflateGetHeader(&s->zs, &s->gzHead) == Z_OK) {
        std::array<char, 1> none{};
        s->zs.next_out = reinterpret_cast<Bytef*>(none.data());
        // With no room for output, inflate can get through the header but cannot give out data
        // that would be lost before the first gzRead. next_out must still be non-null, or zlib
        // refuses the call.
        s->zs.avail_out = 0;
        while (s->gzHead.done == 0) {
            const int rc = inflate(&s->zs, Z_BLOCK);
            // A header may run past the input buffer, for example with a long extra field, so it
            // is refilled and reading goes on.
            if (rc == Z_BUF_ERROR && s->zs.avail_in == 0) {
                if (auto st = fillInput(*s); !st) return std::unexpected(st.error());
                if (s->zs.avail_in == 0)
                    return std::unexpected(gzipError("unexpected end of file"));
                continue;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                return std::unexpected(gzipError(s->zs.msg ? s->zs.msg : "invalid header"));
            }
            if (rc == Z_BUF_ERROR) break;  // header done, output wanted
        }
    }
    return TarGzReader(std::move(s));
}

Result<std::optional<TarHeader>> TarGzReader::next() {
    TarGzState& s = *state_;
    if (s.archiveEnded) return std::nullopt;
    // With 1000 of 1300 bytes read, this passes over 300 of data and 236 of padding, which brings
    // the stream to the next header block.
    if (auto st = gzSkip(s, s.entryLeft + s.entryPadding); !st) return std::unexpected(st.error());
    s.entryLeft = 0;
    s.entryPadding = 0;

    // These collect what metadata entries say about the ordinary entry after them, over several
    // turns of the loop.
    std::optional<std::string> longName;
    std::optional<std::string> longLink;
    std::map<std::string, std::string> pax;
    std::array<char, kBlock> b{};
    for (;;) {
        bool atEnd = false;
        if (auto st = gzReadFull(s, b, &atEnd); !st) return std::unexpected(st.error());
        if (atEnd) {
            // An archive without the end marker is accepted, but not one whose metadata still
            // waits for its entry.
            if (longName || longLink || !pax.empty())
                return std::unexpected(tarError("unexpected end of archive"));
            s.archiveEnded = true;
            return std::nullopt;
        }
        // Tested before the checksum, which such a block would fail: its stored value parses as 0,
        // while the sum is 8 * 32 = 256.
        if (isZeroBlock(b)) {
            // The end marker is two zero blocks; a lone one at the very end is accepted.
            if (auto st = gzReadFull(s, b, &atEnd); !st) return std::unexpected(st.error());
            if (!atEnd && !isZeroBlock(b)) return std::unexpected(tarError("invalid header"));
            s.archiveEnded = true;
            return std::nullopt;
        }
        if (!checksumMatches(b)) return std::unexpected(tarError("invalid header checksum"));
        const auto size = parseNumber(field(b, 124, 12));
        const auto mode = parseNumber(field(b, 100, 8));
        if (!size || !mode) return std::unexpected(tarError("invalid number in header"));
        const char type = b[156];

        if (type == 'L' || type == 'K') {
            auto data = readMeta(s, *size);
            if (!data) return std::unexpected(data.error());
            (type == 'L' ? longName : longLink) = textField(*data);
            continue;
        }
        // 'x' records serve the next ordinary entry, 'g' records that one and all later ones.
        if (type == 'x' || type == 'g') {
            auto data = readMeta(s, *size);
            if (!data) return std::unexpected(data.error());
            if (auto st = parsePax(*data, type == 'x' ? pax : s.globalPax); !st) {
                return std::unexpected(st.error());
            }
            continue;
        }

        TarHeader h;
        h.typeflag = type;
        h.mode = *mode;
        h.size = *size;
        h.name = textField(field(b, 0, 100));
        h.linkName = textField(field(b, 157, 100));
        const std::string_view magic = field(b, 257, 6);
        const std::string_view version = field(b, 263, 2);
        // The old GNU format has a different magic and uses the bytes at 345 for other things, so
        // the prefix is taken from true ustar headers only.
        if (magic == std::string_view("ustar\0", 6) && version == "00") {
            const std::string prefix = textField(field(b, 345, 155));
            if (!prefix.empty()) h.name = prefix + "/" + h.name;
        }
        if (longName) h.name = *longName;
        if (longLink) h.linkName = *longLink;
        // The order sets the precedence: header fields, then GNU long names, then global records,
        // then the entry's own. An empty value leaves what was there before.
        for (const auto* records : {&s.globalPax, &pax}) {
            for (const auto& [key, value] : *records) {
                if (key == "path" && !value.empty()) {
                    h.name = value;
                } else if (key == "linkpath" && !value.empty()) {
                    h.linkName = value;
                } else if (key == "size" && !value.empty()) {
                    // Eighteen digits stay below INT64_MAX, so stoll cannot throw.
                    const bool digits = value.size() <= 18 &&
                                        std::all_of(value.begin(), value.end(),
                                                    [](char c) { return c >= '0' && c <= '9'; });
                    if (!digits) return std::unexpected(tarError("invalid PAX size"));
                    h.size = std::stoll(value);
                }
            }
        }
        // Done after the name is resolved, since the trailing slash may come from a long name or
        // PAX path.
        if (h.typeflag == '\0') h.typeflag = h.name.ends_with('/') ? kTarTypeDir : kTarTypeFile;
        // The header still reports h.size as given, but no bytes are skipped or read for these
        // kinds.
        const std::int64_t dataSize = isHeaderOnlyType(h.typeflag) ? 0 : h.size;
        s.entryLeft = dataSize;
        s.entryPadding = paddingFor(dataSize);
        return h;
    }
}

Result<size_t> TarGzReader::read(std::span<char> buf) {
    TarGzState& s = *state_;
    // Capped by entryLeft, so padding and the next header never reach the caller. A call may
    // return less than asked; callers repeat until 0.
    const size_t want = static_cast<size_t>(std::min<std::int64_t>(
        s.entryLeft, static_cast<std::int64_t>(std::min<size_t>(buf.size(), 1u << 30))));
    if (want == 0) return 0;
    auto n = gzRead(s, buf.first(want));
    if (!n) return n;
    // The entry still owes bytes here, so the end of the stream means truncation.
    if (*n == 0) return std::unexpected(tarError("unexpected end of archive"));
    s.entryLeft -= static_cast<std::int64_t>(*n);
    return n;
}

}  // namespace kestrova

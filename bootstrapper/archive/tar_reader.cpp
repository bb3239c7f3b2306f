#include "archive/tar_reader.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/strfmt.h"
#include "archive/byte_source.h"

namespace kestrova {

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kInputBufferSize = 64 * 1024;
// Long names and PAX records are held in memory; nothing sane comes near this.
constexpr std::int64_t kMaxMetaSize = 1 << 20;

Error tarError(const char* what) {
    return makeError(strfmt("tar: %s", what), ErrorKind::Invalid);
}
constexpr const char* kSecondMember = "a second gzip member follows the first";
constexpr const char* kLongerThanAnnounced = "the stream is longer than its trailer announces";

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
    return std::string(f.substr(0, std::min(f.find('\0'), f.size())));
}

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Octal as GNU tar reads it: one leading NUL skipped (old tars wrote one when the field
// before overflowed), then blanks, the digits, and a NUL or a blank or the field's end after
// them (what follows is not read). A field of blanks is no number; one whose digits follow
// more NULs reads as 0. Base-256 when the high bit of the first byte is set.
std::optional<std::int64_t> parseNumber(std::string_view f) {
    if (!f.empty() && (static_cast<unsigned char>(f[0]) & 0x80)) {
        if (static_cast<unsigned char>(f[0]) != 0x80) return std::nullopt;  // negative
        std::uint64_t v = 0;
        for (size_t i = 1; i < f.size(); ++i) {
            if (v >> 55) return std::nullopt;
            v = (v << 8) | static_cast<unsigned char>(f[i]);
        }
        if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    size_t i = 0;
    if (i < f.size() && f[i] == '\0') ++i;
    while (i < f.size() && isBlank(f[i])) ++i;
    if (i == f.size()) return std::nullopt;
    std::int64_t v = 0;
    for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i) {
        if (v >> 60) return std::nullopt;
        v = v * 8 + (f[i] - '0');
    }
    if (i < f.size() && f[i] != '\0' && !isBlank(f[i])) return std::nullopt;
    return v;
}

// Decimal digits only, as PAX records and sparse maps write numbers.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    std::int64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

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

using PaxRecords = std::vector<std::pair<std::string, std::string>>;

// Records "<length> <key>=<value>\n", in order: a key may come more than once (the sparse
// map of format 0.0 is a run of repeated keys).
Status parsePax(std::string_view data, PaxRecords& out) {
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
        if (len <= sp + 1 || len > data.size() || data[len - 1] != '\n') {
            return std::unexpected(tarError("invalid PAX record"));
        }
        const std::string_view rec = data.substr(sp + 1, len - sp - 2);
        const size_t eq = rec.find('=');
        if (eq == std::string_view::npos || eq == 0)
            return std::unexpected(tarError("invalid PAX record"));
        out.emplace_back(std::string(rec.substr(0, eq)), std::string(rec.substr(eq + 1)));
        data.remove_prefix(len);
    }
    return {};
}

// Kinds whose size field says nothing about data that follows.
bool isHeaderOnlyType(char t) {
    return t == '1' || t == '2' || t == '3' || t == '4' || t == '5' || t == '6';
}

}  // namespace

TarEntryKind tarEntryKind(char typeflag) {
    switch (typeflag) {
        case '1':
            return TarEntryKind::HardLink;
        case '5':
        case 'D':
            return TarEntryKind::Directory;
        case '2':
        case '3':
        case '4':
        case '6':
        case 'V':
        case 'N':
            return TarEntryKind::Skipped;
        default:
            return TarEntryKind::File;
    }
}

struct TarGzState {
    ByteSource file;
    std::int64_t fileOffset = 0;
    std::vector<char> input;
    z_stream zs{};
    bool zsReady = false;
    bool gzipEnded = false;  // the last gzip member ended and no input follows
    gz_header gzHead{};      // filled by zlib while the first member's header is read
    std::optional<std::int64_t> announced;  // from the trailer, when it can be the length

    std::int64_t inflated = 0;  // bytes of the tar stream inflated so far
    bool expectAnnounced = false;
    bool announcedFailed = false;

    std::int64_t entryLeft = 0;     // data bytes of the current entry not yet read
    std::int64_t entryPadding = 0;  // bytes after the data up to the next block
    bool archiveEnded = false;
    std::map<std::string, std::string> globalPax;

    // The current entry when it is sparse: where read() is in the real file.
    bool sparse = false;
    std::vector<TarSparseRegion> regions;
    size_t region = 0;
    std::int64_t sparsePos = 0;
    std::int64_t realSize = 0;

    ~TarGzState() {
        if (zsReady) inflateEnd(&zs);
    }
};

namespace {

Status fillInput(TarGzState& s) {
    auto n = readAt(s.file, s.fileOffset, s.input);
    if (!n) return std::unexpected(n.error());
    s.fileOffset += static_cast<std::int64_t>(*n);
    s.zs.next_in = reinterpret_cast<Bytef*>(s.input.data());
    s.zs.avail_in = static_cast<uInt>(*n);
    return {};
}

// True when the bytes that follow the member just ended begin another gzip member.
Result<bool> startsGzipMember(TarGzState& s) {
    std::array<char, 2> magic{};
    const std::int64_t at = s.fileOffset - static_cast<std::int64_t>(s.zs.avail_in);
    auto n = readAt(s.file, at, magic);
    if (!n) return std::unexpected(n.error());
    return *n == 2 && static_cast<unsigned char>(magic[0]) == 0x1f &&
           static_cast<unsigned char>(magic[1]) == 0x8b;
}

// Decompressed bytes; 0 only at the end of the last gzip member.
Result<size_t> gzRead(TarGzState& s, std::span<char> buf) {
    if (s.gzipEnded || buf.empty()) return 0;
    s.zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    s.zs.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
    const uInt outStart = s.zs.avail_out;
    while (s.zs.avail_out == outStart) {
        if (s.zs.avail_in == 0) {
            if (auto st = fillInput(s); !st) return std::unexpected(st.error());
        }
        const bool noInput = s.zs.avail_in == 0;
        const int rc = inflate(&s.zs, Z_NO_FLUSH);
        if (rc == Z_STREAM_END) {
            // zlib has checked this member's CRC-32 and length. Another gzip member may
            // follow; it continues the same stream. Anything else after a member is not gzip
            // (zeros of a tape block, bytes some tool appended) and is left unread, as gzip and
            // both tars do.
            auto next = startsGzipMember(s);
            if (!next) return std::unexpected(next.error());
            if (!*next) {
                s.gzipEnded = true;
                break;
            }
            if (s.expectAnnounced) {
                // The trailer spoke for the last member only.
                s.announcedFailed = true;
                return std::unexpected(gzipError(kSecondMember));
            }
            inflateReset(&s.zs);
        } else if (rc == Z_BUF_ERROR && noInput) {
            return std::unexpected(gzipError("unexpected end of file"));
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            return std::unexpected(gzipError(s.zs.msg ? s.zs.msg : "invalid compressed data"));
        }
    }
    const size_t produced = outStart - s.zs.avail_out;
    s.inflated += static_cast<std::int64_t>(produced);
    if (s.expectAnnounced && s.inflated > *s.announced) {
        s.announcedFailed = true;
        return std::unexpected(gzipError(kLongerThanAnnounced));
    }
    return produced;
}

// Reads exactly buf.size() bytes; `atEnd` (when given) reports a clean end before the first.
Status gzReadFull(TarGzState& s, std::span<char> buf, bool* atEnd = nullptr) {
    size_t got = 0;
    while (got < buf.size()) {
        auto n = gzRead(s, buf.subspan(got));
        if (!n) return std::unexpected(n.error());
        if (*n == 0) {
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

Status gzSkip(TarGzState& s, std::int64_t count) {
    std::array<char, 16 * 1024> scratch{};
    while (count > 0) {
        const size_t step = static_cast<size_t>(std::min<std::int64_t>(count, scratch.size()));
        if (auto st = gzReadFull(s, std::span(scratch).first(step)); !st) return st;
        count -= static_cast<std::int64_t>(step);
    }
    return {};
}

// Inflates what is left of the stream, so that every member's trailer is checked.
Status gzDrain(TarGzState& s) {
    std::array<char, 16 * 1024> scratch{};
    for (;;) {
        auto n = gzRead(s, scratch);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) return {};
    }
}

std::int64_t paddingFor(std::int64_t size) {
    return (static_cast<std::int64_t>(kBlock) - size % static_cast<std::int64_t>(kBlock)) %
           static_cast<std::int64_t>(kBlock);
}

// The data of a long-name or PAX entry, whose header was just read.
Result<std::string> readMeta(TarGzState& s, std::int64_t size) {
    if (size > kMaxMetaSize) return std::unexpected(tarError("metadata entry too large"));
    std::string data(static_cast<size_t>(size), '\0');
    if (auto st = gzReadFull(s, data); !st) return std::unexpected(st.error());
    if (auto st = gzSkip(s, paddingFor(size)); !st) return std::unexpected(st.error());
    return data;
}

Error entryError(const std::string& name, const char* what) {
    return makeError(strfmt("tar: %s: %s", name.c_str(), what), ErrorKind::Invalid);
}

// A sparse map as the writer gave it, checked and kept: the regions in order, apart, inside
// the real size, holding exactly the stored data. Regions of no bytes (GNU tar ends its maps
// with one at the real size) are dropped.
Status setSparse(TarHeader& h, std::vector<TarSparseRegion> regions, std::int64_t realSize,
                 std::int64_t stored) {
    if (regions.size() > kTarMaxSparseRegions) {
        return std::unexpected(entryError(h.name, "too many sparse regions"));
    }
    std::int64_t end = 0;
    std::int64_t sum = 0;
    std::vector<TarSparseRegion> kept;
    for (const TarSparseRegion& r : regions) {
        if (r.offset < end || r.size < 0 || r.size > realSize || r.offset > realSize - r.size) {
            return std::unexpected(entryError(h.name, "invalid sparse map"));
        }
        end = r.offset + r.size;
        sum += r.size;  // each below realSize, fewer than 2^17 of them: no overflow
        if (r.size > 0) kept.push_back(r);
    }
    if (sum != stored) return std::unexpected(entryError(h.name, "invalid sparse map"));
    h.sparse = true;
    h.regions = std::move(kept);
    h.size = realSize;
    h.storedSize = stored;
    h.typeflag = kTarTypeFile;
    return {};
}

// Entries of the old GNU form: pairs of offset and size, 24 bytes each, up to the first with
// an empty size.
Status addOldGnuRegions(const TarHeader& h, std::string_view entries,
                        std::vector<TarSparseRegion>& regions, bool& ended) {
    for (size_t at = 0; !ended && at + 24 <= entries.size(); at += 24) {
        if (entries[at + 12] == '\0') {
            ended = true;
            break;
        }
        const auto offset = parseNumber(entries.substr(at, 12));
        const auto size = parseNumber(entries.substr(at + 12, 12));
        if (!offset || !size) return std::unexpected(entryError(h.name, "invalid sparse map"));
        if (regions.size() >= kTarMaxSparseRegions) {
            return std::unexpected(entryError(h.name, "too many sparse regions"));
        }
        regions.push_back({*offset, *size});
    }
    return {};
}

// An old GNU sparse entry ('S'): four regions in the header, more in extension blocks that
// follow it before the data, the real size at 483.
Status readOldGnuSparse(TarGzState& s, const std::array<char, kBlock>& b, TarHeader& h) {
    const auto realSize = parseNumber(field(b, 483, 12));
    if (!realSize) return std::unexpected(entryError(h.name, "invalid sparse map"));
    std::vector<TarSparseRegion> regions;
    bool ended = false;
    if (auto st = addOldGnuRegions(h, field(b, 386, 96), regions, ended); !st) return st;
    bool extended = b[482] != 0;
    // Every extension block costs a read; blocks that add nothing cannot go on for ever.
    size_t blocks = 0;
    std::array<char, kBlock> ext{};
    while (extended) {
        if (++blocks > kTarMaxSparseRegions / 21 + 1) {
            return std::unexpected(entryError(h.name, "too many sparse regions"));
        }
        if (auto st = gzReadFull(s, ext); !st) return st;
        if (auto st = addOldGnuRegions(h, field(ext, 0, 504), regions, ended); !st) return st;
        extended = ext[504] != 0;
    }
    return setSparse(h, std::move(regions), *realSize, h.size);
}

// Format 1.0 keeps its map in front of the data: decimal numbers, one a line (the count, then
// offset and size of each region), padded to whole blocks. Returns the bytes it took.
Result<std::int64_t> readSparseMapInData(TarGzState& s, const TarHeader& h,
                                         std::vector<TarSparseRegion>& regions) {
    std::vector<std::int64_t> numbers;
    size_t wanted = 1;
    std::string digits;
    std::int64_t taken = 0;
    std::array<char, kBlock> b{};
    while (numbers.size() < wanted) {
        if (h.size - taken < static_cast<std::int64_t>(kBlock)) {
            return std::unexpected(entryError(h.name, "invalid sparse map"));
        }
        if (auto st = gzReadFull(s, b); !st) return std::unexpected(st.error());
        taken += static_cast<std::int64_t>(kBlock);
        for (size_t i = 0; i < kBlock && numbers.size() < wanted; ++i) {
            if (b[i] != '\n') {
                digits += b[i];
                if (digits.size() > 18) {
                    return std::unexpected(entryError(h.name, "invalid sparse map"));
                }
                continue;
            }
            const auto n = parseDecimal(digits);
            if (!n) return std::unexpected(entryError(h.name, "invalid sparse map"));
            digits.clear();
            numbers.push_back(*n);
            if (numbers.size() == 1) {
                if (*n > static_cast<std::int64_t>(kTarMaxSparseRegions)) {
                    return std::unexpected(entryError(h.name, "too many sparse regions"));
                }
                wanted = 1 + 2 * static_cast<size_t>(*n);
            }
        }
    }
    for (size_t i = 1; i + 1 < numbers.size(); i += 2) {
        regions.push_back({numbers[i], numbers[i + 1]});
    }
    return taken;
}

// The GNU.sparse records of one entry's PAX header.
struct PaxSparse {
    bool any = false;
    std::optional<std::string> major, minor, name, map, realSize, size, numBlocks;
    std::vector<std::int64_t> pairs;  // format 0.0: offset, size, offset, size...
    bool pairsValid = true;
};

Status readPaxSparse(TarGzState& s, const PaxSparse& p, TarHeader& h) {
    if (p.name && !p.name->empty()) h.name = *p.name;
    std::vector<TarSparseRegion> regions;
    const bool v1 = p.major || p.minor;
    if (v1 && (p.major.value_or("") != "1" || p.minor.value_or("") != "0")) {
        const std::string version = p.major.value_or("?") + "." + p.minor.value_or("?");
        return std::unexpected(makeError(
            strfmt("tar: %s: unsupported sparse format %s", h.name.c_str(), version.c_str()),
            ErrorKind::Invalid));
    }
    const std::optional<std::string>& realText = v1 ? p.realSize : p.size;
    const auto realSize = realText ? parseDecimal(*realText) : std::nullopt;
    if (!realSize) return std::unexpected(entryError(h.name, "invalid sparse map"));
    std::int64_t stored = h.size;
    if (v1) {
        auto taken = readSparseMapInData(s, h, regions);
        if (!taken) return std::unexpected(taken.error());
        stored -= *taken;
    } else if (p.map) {
        std::vector<std::int64_t> numbers;
        std::string_view rest = *p.map;
        while (!rest.empty()) {
            const size_t comma = std::min(rest.find(','), rest.size());
            const auto n = parseDecimal(rest.substr(0, comma));
            if (!n || numbers.size() >= 2 * kTarMaxSparseRegions) {
                return std::unexpected(entryError(h.name, "invalid sparse map"));
            }
            numbers.push_back(*n);
            rest.remove_prefix(std::min(comma + 1, rest.size()));
        }
        if (numbers.size() % 2 != 0) {
            return std::unexpected(entryError(h.name, "invalid sparse map"));
        }
        for (size_t i = 0; i < numbers.size(); i += 2)
            regions.push_back({numbers[i], numbers[i + 1]});
    } else {
        if (!p.pairsValid || p.pairs.size() % 2 != 0) {
            return std::unexpected(entryError(h.name, "invalid sparse map"));
        }
        for (size_t i = 0; i < p.pairs.size(); i += 2)
            regions.push_back({p.pairs[i], p.pairs[i + 1]});
    }
    if (p.numBlocks && parseDecimal(*p.numBlocks) != static_cast<std::int64_t>(regions.size())) {
        return std::unexpected(entryError(h.name, "invalid sparse map"));
    }
    return setSparse(h, std::move(regions), *realSize, stored);
}

// Takes a GNU.sparse record of an entry's own PAX header; false for any other key.
bool takeSparseRecord(PaxSparse& p, const std::string& key, const std::string& value) {
    static constexpr std::string_view kPrefix = "GNU.sparse.";
    if (!key.starts_with(kPrefix)) return false;
    p.any = true;
    const std::string_view k = std::string_view(key).substr(kPrefix.size());
    if (k == "major") {
        p.major = value;
    } else if (k == "minor") {
        p.minor = value;
    } else if (k == "name") {
        p.name = value;
    } else if (k == "map") {
        p.map = value;
    } else if (k == "realsize") {
        p.realSize = value;
    } else if (k == "size") {
        p.size = value;
    } else if (k == "numblocks") {
        p.numBlocks = value;
    } else if (k == "offset" || k == "numbytes") {
        // Offsets and sizes alternate, an offset first.
        const bool wantOffset = p.pairs.size() % 2 == 0;
        const auto n = parseDecimal(value);
        if (!n || wantOffset != (k == "offset") || p.pairs.size() >= 2 * kTarMaxSparseRegions) {
            p.pairsValid = false;
        } else {
            p.pairs.push_back(*n);
        }
    }
    return true;
}

}  // namespace

TarGzReader::TarGzReader(std::unique_ptr<TarGzState> state) : state_(std::move(state)) {}
TarGzReader::TarGzReader(TarGzReader&&) noexcept = default;
TarGzReader& TarGzReader::operator=(TarGzReader&&) noexcept = default;
TarGzReader::~TarGzReader() = default;

namespace {

// The trailer's ISIZE is the length modulo 4 GiB. Deflate never makes data much larger, so a
// compressed size well beyond ISIZE shows a length that wrapped (or a trailer that lies):
// then the trailer cannot answer.
Result<std::optional<std::int64_t>> readAnnouncedLength(const ByteSource& file) {
    if (file.size < 18) return std::optional<std::int64_t>();
    std::array<char, 4> t{};
    if (auto st = readFullAt(file, file.size - 4, t); !st) return std::unexpected(st.error());
    const auto* u = reinterpret_cast<const unsigned char*>(t.data());
    const std::int64_t isize = static_cast<std::int64_t>(u[0] | (u[1] << 8) | (u[2] << 16) |
                                                         (static_cast<std::uint32_t>(u[3]) << 24));
    if (file.size > isize + isize / 4096 + 4096) return std::optional<std::int64_t>();
    // Nor can deflate make more than 1,032 bytes of one: such a "length" is not a trailer but
    // bytes after the last member.
    if (isize > file.size * 1032 + 65536) return std::optional<std::int64_t>();
    return std::optional<std::int64_t>(isize);
}

}  // namespace

Result<TarGzReader> openTarGz(std::string_view path) {
    auto file = openFileByteSource(path);
    if (!file) return std::unexpected(file.error());
    return openTarGzSource(std::move(*file));
}

Result<TarGzReader> openTarGzSource(ByteSource source, bool readTrailer) {
    auto s = std::make_unique<TarGzState>();
    s->file = std::move(source);
    s->input.resize(kInputBufferSize);
    if (inflateInit2(&s->zs, 16 + MAX_WBITS) != Z_OK) {
        return std::unexpected(gzipError("cannot start inflation"));
    }
    s->zsReady = true;
    if (auto st = fillInput(*s); !st) return std::unexpected(st.error());
    if (s->zs.avail_in < 2 || static_cast<unsigned char>(s->input[0]) != 0x1f ||
        static_cast<unsigned char>(s->input[1]) != 0x8b) {
        return std::unexpected(gzipError("invalid header"));
    }
    if (readTrailer) {
        auto announced = readAnnouncedLength(s->file);
        if (!announced) return std::unexpected(announced.error());
        s->announced = *announced;
    }
    // Reading the header now makes a damaged one fail at open.
    if (inflateGetHeader(&s->zs, &s->gzHead) == Z_OK) {
        std::array<char, 1> none{};
        s->zs.next_out = reinterpret_cast<Bytef*>(none.data());
        s->zs.avail_out = 0;
        while (s->gzHead.done == 0) {
            const int rc = inflate(&s->zs, Z_BLOCK);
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

std::optional<std::int64_t> TarGzReader::announcedLength() const {
    return state_->announced;
}

void TarGzReader::expectAnnouncedLength() {
    state_->expectAnnounced = state_->announced.has_value();
}

bool TarGzReader::isAnnouncedLengthFailure(const Error& e) const {
    const std::string& message = rootCause(e).message;
    return state_->announcedFailed && (message == gzipError(kSecondMember).message ||
                                       message == gzipError(kLongerThanAnnounced).message);
}

Result<std::optional<TarHeader>> TarGzReader::next() {
    TarGzState& s = *state_;
    if (s.archiveEnded) return std::nullopt;
    if (auto st = gzSkip(s, s.entryLeft + s.entryPadding); !st) return std::unexpected(st.error());
    s.entryLeft = 0;
    s.entryPadding = 0;
    s.sparse = false;
    s.regions.clear();

    std::optional<std::string> longName;
    std::optional<std::string> longLink;
    PaxRecords pax;
    std::array<char, kBlock> b{};
    for (;;) {
        bool atEnd = false;
        if (auto st = gzReadFull(s, b, &atEnd); !st) return std::unexpected(st.error());
        if (atEnd) {
            if (longName || longLink || !pax.empty())
                return std::unexpected(tarError("unexpected end of archive"));
            s.archiveEnded = true;
            return std::nullopt;
        }
        if (isZeroBlock(b)) {
            // The end marker is two zero blocks, but GNU tar and bsdtar end at the first and
            // take nothing after it; some writers leave one zero block and a stray byte. The
            // rest of the gzip stream is still inflated: only its trailers tell whether the
            // data was the data compressed, and nothing else checks an archive without a digest.
            s.archiveEnded = true;
            if (auto st = gzDrain(s); !st) return std::unexpected(st.error());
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
        // 'X' is the extended header of Solaris tar, the draft of PAX's 'x'.
        if (type == 'x' || type == 'X' || type == 'g') {
            auto data = readMeta(s, *size);
            if (!data) return std::unexpected(data.error());
            if (type != 'g') {
                if (auto st = parsePax(*data, pax); !st) return std::unexpected(st.error());
            } else {
                PaxRecords global;
                if (auto st = parsePax(*data, global); !st) return std::unexpected(st.error());
                for (auto& [key, value] : global) s.globalPax[key] = std::move(value);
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
        if (magic == std::string_view("ustar\0", 6) && version == "00") {
            const std::string prefix = textField(field(b, 345, 155));
            if (!prefix.empty()) h.name = prefix + "/" + h.name;
        }
        if (longName) h.name = *longName;
        if (longLink) h.linkName = *longLink;
        PaxSparse sparse;
        bool paxSize = false;
        auto apply = [&](const std::string& key, const std::string& value, bool own) -> Status {
            if (own && takeSparseRecord(sparse, key, value)) return {};
            if (key == "path" && !value.empty()) {
                h.name = value;
            } else if (key == "linkpath" && !value.empty()) {
                h.linkName = value;
            } else if (key == "size" && !value.empty()) {
                const auto n = parseDecimal(value);
                if (!n) return std::unexpected(tarError("invalid PAX size"));
                h.size = *n;
                paxSize = true;
            }
            return {};
        };
        for (const auto& [key, value] : s.globalPax) {
            if (auto st = apply(key, value, false); !st) return std::unexpected(st.error());
        }
        for (const auto& [key, value] : pax) {
            if (auto st = apply(key, value, true); !st) return std::unexpected(st.error());
        }
        if (h.typeflag == '\0') h.typeflag = h.name.ends_with('/') ? kTarTypeDir : kTarTypeFile;
        h.storedSize = isHeaderOnlyType(h.typeflag) ? 0 : h.size;
        // A PAX writer may store a hard link's data again (POSIX allows it): a size record
        // says so, and the data follows, to be skipped like any other.
        if (h.typeflag == kTarTypeHardLink && paxSize) h.storedSize = h.size;
        // A regular file whose name ends in '/' is a directory to both tars; its data, if
        // any, is skipped.
        if (h.typeflag == kTarTypeFile && h.name.ends_with('/')) h.typeflag = kTarTypeDir;
        // Before any of the entry's own blocks: a header that declares more than the stream
        // announced fails here, not after its data has been written.
        if (s.expectAnnounced) {
            const std::int64_t room = *s.announced - s.inflated;  // gzRead keeps it >= 0
            if (h.storedSize > room - paddingFor(h.storedSize)) {
                s.announcedFailed = true;
                return std::unexpected(gzipError(kLongerThanAnnounced));
            }
        }
        // The rest of a file that began on another volume: not a file of its own.
        if (h.typeflag == 'M')
            return std::unexpected(entryError(h.name, "continued from another volume"));
        if (h.typeflag == 'S') {
            if (auto st = readOldGnuSparse(s, b, h); !st) return std::unexpected(st.error());
        } else if (sparse.any && h.typeflag == kTarTypeFile) {
            if (auto st = readPaxSparse(s, sparse, h); !st) return std::unexpected(st.error());
        }
        s.entryLeft = h.storedSize;
        s.entryPadding = paddingFor(h.storedSize);
        if (h.sparse) {
            s.sparse = true;
            s.regions = h.regions;
            s.region = 0;
            s.sparsePos = 0;
            s.realSize = h.size;
        }
        return h;
    }
}

Result<size_t> TarGzReader::read(std::span<char> buf) {
    TarGzState& s = *state_;
    const size_t cap = std::min<size_t>(buf.size(), 1u << 30);
    if (cap == 0) return 0;
    if (s.sparse) {
        if (s.sparsePos >= s.realSize) return 0;
        const bool inHole =
            s.region == s.regions.size() || s.sparsePos < s.regions[s.region].offset;
        if (inHole) {
            const std::int64_t holeEnd =
                s.region == s.regions.size() ? s.realSize : s.regions[s.region].offset;
            const auto n = static_cast<size_t>(
                std::min<std::int64_t>(static_cast<std::int64_t>(cap), holeEnd - s.sparsePos));
            std::fill_n(buf.data(), n, '\0');
            s.sparsePos += static_cast<std::int64_t>(n);
            return n;
        }
        const TarSparseRegion& r = s.regions[s.region];
        const auto want = static_cast<size_t>(std::min<std::int64_t>(
            static_cast<std::int64_t>(cap), r.offset + r.size - s.sparsePos));
        auto n = gzRead(s, buf.first(want));
        if (!n) return n;
        if (*n == 0) return std::unexpected(tarError("unexpected end of archive"));
        s.entryLeft -= static_cast<std::int64_t>(*n);
        s.sparsePos += static_cast<std::int64_t>(*n);
        if (s.sparsePos == r.offset + r.size) ++s.region;
        return n;
    }
    const size_t want =
        static_cast<size_t>(std::min<std::int64_t>(s.entryLeft, static_cast<std::int64_t>(cap)));
    if (want == 0) return 0;
    auto n = gzRead(s, buf.first(want));
    if (!n) return n;
    if (*n == 0) return std::unexpected(tarError("unexpected end of archive"));
    s.entryLeft -= static_cast<std::int64_t>(*n);
    return n;
}

}  // namespace kestrova

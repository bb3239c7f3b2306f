#include "archive/zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "base/strfmt.h"
#include "base/utf.h"
#include "archive/member_names.h"

namespace kestrova {

namespace {

constexpr std::uint32_t kLocalHeaderSig = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr std::uint32_t kDescriptorSig = 0x08074b50;
constexpr std::uint32_t kDigitalSignatureSig = 0x05054b50;
constexpr size_t kEndLen = 22;
constexpr size_t kEnd64LocatorLen = 20;
constexpr size_t kEnd64Len = 56;
constexpr size_t kCentralHeaderLen = 46;
constexpr size_t kLocalHeaderLen = 30;
constexpr size_t kMaxCommentLen = 0xFFFF;
constexpr size_t kInputBufferSize = 64 * 1024;

constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagDescriptor = 0x0008;
constexpr std::uint16_t kFlagUtf8 = 0x0800;
constexpr std::uint16_t kExtraZip64 = 0x0001;
constexpr std::uint16_t kExtraUnicodePath = 0x7075;
constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflated = 8;

// Makers in the high byte of "version made by".
constexpr unsigned kMakerFat = 0;
constexpr unsigned kMakerUnix = 3;
constexpr unsigned kMakerNtfs = 11;
constexpr unsigned kMakerVfat = 14;
constexpr unsigned kMakerMacOsx = 19;

std::uint16_t le16(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>(u[0] | (u[1] << 8));
}
std::uint32_t le32(const char* p) {
    return le16(p) | (static_cast<std::uint32_t>(le16(p + 2)) << 16);
}
std::uint64_t le64(const char* p) {
    return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

Error formatError(std::string_view path, std::string_view what) {
    return makeError(strfmt("zip: %.*s: %.*s", static_cast<int>(path.size()), path.data(),
                            static_cast<int>(what.size()), what.data()),
                     ErrorKind::Invalid);
}

Error memberError(const ZipMember& m, const char* what) {
    return makeError(strfmt("zip: %s: %s", m.name.c_str(), what), ErrorKind::Invalid);
}

// Offset of the end-of-central-directory record: the last signature whose comment length
// fits what follows it.
std::int64_t findEndRecord(const std::vector<char>& tail) {
    if (tail.size() < kEndLen) return -1;
    for (size_t i = tail.size() - kEndLen + 1; i-- > 0;) {
        if (le32(&tail[i]) != kEndSig) continue;
        const size_t commentLen = le16(&tail[i + 20]);
        if (i + kEndLen + commentLen <= tail.size()) return static_cast<std::int64_t>(i);
    }
    return -1;
}

// The body of the first extra field with `tag`, or nullopt.
std::optional<std::string_view> findExtra(std::string_view extra, std::uint16_t tag) {
    size_t i = 0;
    while (i + 4 <= extra.size()) {
        const std::uint16_t t = le16(&extra[i]);
        const size_t len = le16(&extra[i + 2]);
        i += 4;
        if (len > extra.size() - i) break;
        if (t == tag) return extra.substr(i, len);
        i += len;
    }
    return std::nullopt;
}

// Applies the ZIP64 extended-information extra field to the values marked as overflowed.
Status applyZip64Extra(ZipMember& m, std::string_view extra, bool needU, bool needC, bool needO) {
    if (!needU && !needC && !needO) return {};
    const auto field = findExtra(extra, kExtraZip64);
    if (!field) return std::unexpected(memberError(m, "missing ZIP64 extra field"));
    std::string_view f = *field;
    auto take = [&f](std::uint64_t& out) {
        if (f.size() < 8) return false;
        out = le64(f.data());
        f.remove_prefix(8);
        return true;
    };
    if ((needU && !take(m.uncompressedSize)) || (needC && !take(m.compressedSize)) ||
        (needO && !take(m.localHeaderOffset))) {
        return std::unexpected(memberError(m, "invalid ZIP64 extra field"));
    }
    return {};
}

bool isUtf8(std::string_view s) {
    return utf8ToUtf16(s).has_value();
}

// Several entries on one local record, or one whose data reaches into the next record or into
// the central directory, by the central directory's sizes. Sets each member's record end.
Status checkNoOverlap(std::string_view path, std::vector<ZipMember>& members,
                      std::uint64_t cdOffset) {
    std::vector<ZipMember*> order;
    order.reserve(members.size());
    for (ZipMember& m : members) order.push_back(&m);
    const auto indexOf = [&](const ZipMember* m) {
        return static_cast<size_t>(m - members.data());
    };
    std::stable_sort(order.begin(), order.end(), [](const ZipMember* a, const ZipMember* b) {
        return a->localHeaderOffset < b->localHeaderOffset;
    });
    for (size_t i = 0; i < order.size(); ++i) {
        ZipMember& m = *order[i];
        const std::uint64_t limit =
            i + 1 < order.size() ? order[i + 1]->localHeaderOffset : cdOffset;
        // The record holds at least the fixed local header.
        const std::uint64_t data = m.localHeaderOffset > UINT64_MAX - kLocalHeaderLen
                                       ? UINT64_MAX
                                       : m.localHeaderOffset + kLocalHeaderLen;
        if (data > limit || m.compressedSize > limit - data) {
            const std::string other =
                i + 1 < order.size() ? order[i + 1]->name : "central directory";
            return std::unexpected(formatError(
                path, strfmt("members overlap: %s and %s", m.name.c_str(), other.c_str())));
        }
        m.recordEnd = limit;
        m.nextRecord = i + 1 < order.size() ? indexOf(order[i + 1]) : members.size();
    }
    return {};
}

}  // namespace

std::string zipMemberName(std::string_view stored, std::uint16_t flags, std::string_view extra) {
    if (flags & kFlagUtf8) return std::string(stored);
    // Info-ZIP's Unicode Path: version 1, the CRC-32 of the stored name, the UTF-8 name. A CRC
    // that differs means another tool renamed the member since: the stored name wins.
    if (auto field = findExtra(extra, kExtraUnicodePath);
        field && field->size() >= 5 && (*field)[0] == 1) {
        const std::uint32_t crc = le32(field->data() + 1);
        const std::string_view unicode = field->substr(5);
        const auto storedCrc = static_cast<std::uint32_t>(
            crc32_z(0, reinterpret_cast<const Bytef*>(stored.data()), stored.size()));
        if (crc == storedCrc && isUtf8(unicode)) return std::string(unicode);
    }
    if (isUtf8(stored)) return std::string(stored);
    return oemNameToUtf8(stored);
}

unsigned zipMemberMode(std::uint16_t versionMadeBy, std::uint32_t externalAttrs,
                       std::string_view name) {
    unsigned mode = 0;
    switch (versionMadeBy >> 8) {
        case kMakerUnix:
        case kMakerMacOsx: {
            const unsigned unixMode = externalAttrs >> 16;
            mode = unixMode & kModePerm;
            if ((unixMode & 0170000) == 0040000) mode |= kModeDir;
            if ((unixMode & 0170000) == 0120000) mode |= kModeLink;
            break;
        }
        case kMakerFat:
        case kMakerNtfs:
        case kMakerVfat:
            mode = (externalAttrs & 0x10) ? (kModeDir | 0777) : 0666;
            if (externalAttrs & 0x01) mode &= ~0222u;
            break;
        default:
            break;
    }
    if (name.ends_with('/')) mode |= kModeDir;
    return mode;
}

// Deflate makes at most 1,032 bytes of one (258-byte matches of one bit each); the rest of the
// margin is for the block headers of small streams.
bool deflateCanYield(std::uint64_t compressed, std::uint64_t uncompressed) {
    return compressed <= UINT64_MAX / 2048 && uncompressed <= compressed * 1032 + 65536;
}

namespace {

// The central directory read in pieces, so that what its end record claims is never
// allocated at once: only the headers that are really there are held.
class CentralDirectoryReader {
  public:
    CentralDirectoryReader(const ByteSource& file, std::uint64_t offset, std::uint64_t size)
        : file_(file), pos_(offset), end_(offset + size) {}

    std::uint64_t left() const { return end_ - pos_; }

    // The next `n` bytes of the directory, valid until the next call; fewer left is an error.
    Result<std::string_view> peek(size_t n) {
        if (left() < n) return std::unexpected(makeError("short", ErrorKind::Invalid));
        if (held_ - at_ < n) {
            std::copy(buf_.begin() + static_cast<std::ptrdiff_t>(at_),
                      buf_.begin() + static_cast<std::ptrdiff_t>(held_), buf_.begin());
            held_ -= at_;
            at_ = 0;
            if (buf_.size() < std::max(n, kPiece)) buf_.resize(std::max(n, kPiece));
            const size_t want =
                static_cast<size_t>(std::min<std::uint64_t>(buf_.size() - held_, left() - held_));
            const std::span<char> into(buf_.data() + held_, want);
            if (auto st = readFullAt(file_, static_cast<std::int64_t>(pos_ + held_), into); !st) {
                return std::unexpected(st.error());
            }
            held_ += want;
        }
        return std::string_view(buf_.data() + at_, n);
    }

    void skip(size_t n) {
        at_ += n;
        pos_ += n;
    }

  private:
    static constexpr size_t kPiece = 256 * 1024;
    const ByteSource& file_;
    std::uint64_t pos_;
    std::uint64_t end_;
    std::vector<char> buf_;
    size_t at_ = 0;    // the current position within buf_
    size_t held_ = 0;  // bytes of buf_ read from the file
};

}  // namespace

// Where a member's data begins: after its local header, whose name and extra field may differ
// in length from the central directory's, so a local extra field could point the data into the
// next record: the data must end where the record does.
Status readZipLocalHeader(const ZipArchive& archive, ZipMember& m) {
    const ByteSource& file = archive.source;
    std::array<char, kLocalHeaderLen> lh{};
    if (m.localHeaderOffset > static_cast<std::uint64_t>(file.size) ||
        static_cast<std::uint64_t>(file.size) - m.localHeaderOffset < kLocalHeaderLen) {
        return std::unexpected(memberError(m, "invalid local header offset"));
    }
    if (auto st = readFullAt(file, static_cast<std::int64_t>(m.localHeaderOffset), lh); !st) {
        return st;
    }
    if (le32(lh.data()) != kLocalHeaderSig) {
        return std::unexpected(memberError(m, "invalid local file header"));
    }
    m.dataOffset =
        m.localHeaderOffset + kLocalHeaderLen + le16(lh.data() + 26) + le16(lh.data() + 28);
    const auto fileSize = static_cast<std::uint64_t>(file.size);
    if (m.dataOffset > fileSize || m.compressedSize > fileSize - m.dataOffset) {
        return std::unexpected(memberError(m, "data lies beyond the end of the archive"));
    }
    if (m.dataOffset > m.recordEnd || m.compressedSize > m.recordEnd - m.dataOffset) {
        const std::string other = m.nextRecord < archive.members.size()
                                      ? archive.members[m.nextRecord].name
                                      : "central directory";
        return std::unexpected(formatError(
            file.name, strfmt("members overlap: %s and %s", m.name.c_str(), other.c_str())));
    }
    return {};
}

Status checkZipMemberSupported(const ZipMember& member) {
    if (member.flags & kFlagEncrypted) {
        return std::unexpected(memberError(member, "encrypted members are not supported"));
    }
    if (member.method != kMethodStored && member.method != kMethodDeflated) {
        return std::unexpected(
            makeError(strfmt("zip: %s: unsupported compression method %u", member.name.c_str(),
                             static_cast<unsigned>(member.method)),
                      ErrorKind::Invalid));
    }
    if (member.method == kMethodStored && member.compressedSize != member.uncompressedSize) {
        return std::unexpected(memberError(member, "stored sizes differ"));
    }
    return {};
}

Result<ZipArchive> openZip(std::string_view path) {
    auto source = openFileByteSource(path);
    if (!source) return std::unexpected(source.error());
    return openZipSource(std::move(*source));
}

Result<ZipArchive> openZipSource(ByteSource source) {
    auto archive = readZipDirectory(std::move(source));
    if (!archive) return std::unexpected(archive.error());
    for (ZipMember& m : archive->members) {
        if (auto st = readZipLocalHeader(*archive, m); !st) {
            return std::unexpected(st.error());
        }
    }
    return archive;
}

Result<ZipArchive> readZipDirectory(ByteSource source) {
    const std::string path = source.name;
    const ByteSource* file = &source;
    const std::int64_t size = file->size;

    const size_t tailLen =
        static_cast<size_t>(std::min<std::int64_t>(size, kEndLen + kMaxCommentLen));
    std::vector<char> tail(tailLen);
    const std::int64_t tailStart = size - static_cast<std::int64_t>(tailLen);
    if (auto st = readFullAt(*file, tailStart, tail); !st) return std::unexpected(st.error());
    const std::int64_t endInTail = findEndRecord(tail);
    if (endInTail < 0) return std::unexpected(formatError(path, "not a valid zip file"));
    const std::int64_t endPos = tailStart + endInTail;
    const char* end = &tail[static_cast<size_t>(endInTail)];

    // The count is only a check: it is 16 bits wide and some writers let it wrap (70,000
    // members written as 4,464), so the directory is read by its size and offset.
    std::uint64_t count = le16(end + 10);
    std::uint64_t cdSize = le32(end + 12);
    std::uint64_t cdOffset = le32(end + 16);
    // Where the central directory ends: just before the end record or the ZIP64 one.
    std::int64_t cdEnd = endPos;
    // A ZIP64 archive puts a locator just before the classic record.
    if (endPos >= static_cast<std::int64_t>(kEnd64LocatorLen)) {
        std::array<char, kEnd64LocatorLen> loc{};
        if (auto st = readFullAt(*file, endPos - kEnd64LocatorLen, loc); !st) {
            return std::unexpected(st.error());
        }
        if (le32(loc.data()) == kEnd64LocatorSig) {
            std::uint64_t end64Pos = le64(loc.data() + 8);
            if (end64Pos > static_cast<std::uint64_t>(size) ||
                static_cast<std::uint64_t>(size) - end64Pos < kEnd64Len) {
                return std::unexpected(formatError(path, "invalid ZIP64 end record offset"));
            }
            std::array<char, kEnd64Len> e64{};
            if (auto st = readFullAt(*file, static_cast<std::int64_t>(end64Pos), e64); !st) {
                return std::unexpected(st.error());
            }
            // Behind a self-extractor's program the offset is short by its length: the record
            // then lies just before the locator.
            const std::int64_t justBefore =
                endPos - static_cast<std::int64_t>(kEnd64LocatorLen + kEnd64Len);
            if (le32(e64.data()) != kEnd64Sig && justBefore > static_cast<std::int64_t>(end64Pos)) {
                if (auto st = readFullAt(*file, justBefore, e64); !st) {
                    return std::unexpected(st.error());
                }
                end64Pos = static_cast<std::uint64_t>(justBefore);
            }
            if (le32(e64.data()) != kEnd64Sig) {
                return std::unexpected(formatError(path, "invalid ZIP64 end record"));
            }
            cdEnd = static_cast<std::int64_t>(end64Pos);
            count = le64(e64.data() + 32);
            cdSize = le64(e64.data() + 40);
            cdOffset = le64(e64.data() + 48);
        }
    }

    // Data in front of the archive: the directory lies that far after where it points.
    std::uint64_t shift = 0;
    if (cdSize <= static_cast<std::uint64_t>(cdEnd) &&
        cdOffset < static_cast<std::uint64_t>(cdEnd) - cdSize) {
        const std::uint64_t found = static_cast<std::uint64_t>(cdEnd) - cdSize;
        std::array<char, 4> sig{};
        if (cdSize > 0 && readFullAt(*file, static_cast<std::int64_t>(found), sig) &&
            le32(sig.data()) == kCentralHeaderSig) {
            shift = found - cdOffset;
            cdOffset = found;
        }
    }
    if (cdOffset > static_cast<std::uint64_t>(size) ||
        cdSize > static_cast<std::uint64_t>(size) - cdOffset) {
        return std::unexpected(formatError(path, "central directory lies outside the file"));
    }
    // The member list is held in memory, on a 32-bit process too.
    if (cdSize > kZipMaxCentralDirectory) {
        return std::unexpected(formatError(
            path, strfmt("central directory of %llu bytes is larger than a core archive needs",
                         static_cast<unsigned long long>(cdSize))));
    }

    ZipArchive archive;
    archive.declaredCount = count;
    CentralDirectoryReader cd(*file, cdOffset, cdSize);
    const auto invalidHeader = [&] {
        return std::unexpected(formatError(path, "invalid central directory header"));
    };
    while (cd.left() > 0) {
        auto fixed = cd.peek(std::min<std::uint64_t>(cd.left(), kCentralHeaderLen));
        if (!fixed) return std::unexpected(fixed.error());
        // Some writers count the digital signature or the ZIP64 end record in the size.
        if (fixed->size() >= 4) {
            const std::uint32_t sig = le32(fixed->data());
            if (sig == kDigitalSignatureSig || sig == kEnd64Sig) break;
        }
        if (fixed->size() < kCentralHeaderLen || le32(fixed->data()) != kCentralHeaderSig) {
            return invalidHeader();
        }
        if (archive.members.size() == kZipMaxMembers) {
            return std::unexpected(formatError(path, "more members than a core archive needs"));
        }
        const char* h = fixed->data();
        ZipMember m;
        m.versionMadeBy = le16(h + 4);
        m.flags = le16(h + 8);
        m.method = le16(h + 10);
        m.crc32 = le32(h + 16);
        m.compressedSize = le32(h + 20);
        m.uncompressedSize = le32(h + 24);
        const size_t nameLen = le16(h + 28);
        const size_t extraLen = le16(h + 30);
        const size_t commentLen = le16(h + 32);
        m.externalAttrs = le32(h + 38);
        m.localHeaderOffset = le32(h + 42);
        const size_t recordLen = kCentralHeaderLen + nameLen + extraLen + commentLen;
        if (cd.left() < recordLen) return invalidHeader();
        auto record = cd.peek(recordLen);
        if (!record) return std::unexpected(record.error());
        const std::string_view stored = record->substr(kCentralHeaderLen, nameLen);
        const std::string_view extra = record->substr(kCentralHeaderLen + nameLen, extraLen);
        m.name = zipMemberName(stored, m.flags, extra);
        const bool needU = m.uncompressedSize == 0xFFFFFFFFu;
        const bool needC = m.compressedSize == 0xFFFFFFFFu;
        const bool needO = m.localHeaderOffset == 0xFFFFFFFFu;
        if (auto st = applyZip64Extra(m, extra, needU, needC, needO); !st) {
            return std::unexpected(st.error());
        }
        cd.skip(recordLen);
        // An offset this large lies outside the file either way; the local header says so.
        m.localHeaderOffset =
            m.localHeaderOffset > UINT64_MAX - shift ? UINT64_MAX : m.localHeaderOffset + shift;
        m.mode = zipMemberMode(m.versionMadeBy, m.externalAttrs, m.name);
        // A size no data could inflate to is a lie of the directory, not a question of space.
        if (m.method == kMethodDeflated && !deflateCanYield(m.compressedSize, m.uncompressedSize)) {
            return std::unexpected(makeError(
                strfmt("zip: %s: declares %llu bytes, more than its %llu compressed "
                       "bytes can hold",
                       m.name.c_str(), static_cast<unsigned long long>(m.uncompressedSize),
                       static_cast<unsigned long long>(m.compressedSize)),
                ErrorKind::Invalid));
        }
        archive.members.push_back(std::move(m));
    }
    // Overlaps by the central directory: a record inside another's data has no local header of
    // its own to read. The local records, whose name and extra field may be longer than the
    // central directory's, are held to their record ends as each local header is read.
    if (auto st = checkNoOverlap(path, archive.members, cdOffset); !st) {
        return std::unexpected(st.error());
    }
    archive.source = std::move(source);
    return archive;
}

struct ZipMemberState {
    const ZipMember* member = nullptr;
    ByteSource file;
    std::int64_t dataOffset = 0;
    std::uint64_t compressedLeft = 0;  // not yet read from the file
    std::uint64_t produced = 0;
    uLong crc = 0;
    bool deflated = false;
    bool streamEnded = false;
    bool verified = false;
    z_stream zs{};
    bool zsReady = false;
    std::vector<char> input;

    ~ZipMemberState() {
        if (zsReady) inflateEnd(&zs);
    }
};

ZipMemberStream::ZipMemberStream(std::unique_ptr<ZipMemberState> state)
    : state_(std::move(state)) {}
ZipMemberStream::ZipMemberStream(ZipMemberStream&&) noexcept = default;
ZipMemberStream& ZipMemberStream::operator=(ZipMemberStream&&) noexcept = default;
ZipMemberStream::~ZipMemberStream() = default;

Result<ZipMemberStream> openZipMember(const ZipArchive& archive, const ZipMember& member) {
    if (auto st = checkZipMemberSupported(member); !st) return std::unexpected(st.error());
    const std::uint64_t dataOffset = member.dataOffset;

    auto s = std::make_unique<ZipMemberState>();
    s->member = &member;
    s->file = archive.source;
    s->dataOffset = static_cast<std::int64_t>(dataOffset);
    s->compressedLeft = member.compressedSize;
    s->crc = crc32_z(0, nullptr, 0);
    s->deflated = member.method == kMethodDeflated;
    if (s->deflated) {
        if (inflateInit2(&s->zs, -MAX_WBITS) != Z_OK) {
            return std::unexpected(memberError(member, "cannot start inflation"));
        }
        s->zsReady = true;
        s->input.resize(kInputBufferSize);
    }
    return ZipMemberStream(std::move(s));
}

namespace {

// Reads the next piece of compressed data at the stream's position.
Result<size_t> readCompressed(ZipMemberState& s, std::span<char> buf) {
    const size_t want = static_cast<size_t>(std::min<std::uint64_t>(buf.size(), s.compressedLeft));
    if (want == 0) return 0;
    const std::int64_t offset =
        s.dataOffset + static_cast<std::int64_t>(s.member->compressedSize - s.compressedLeft);
    auto n = readAt(s.file, offset, buf.first(want));
    if (!n) return n;
    if (*n == 0) return std::unexpected(memberError(*s.member, "unexpected end of archive"));
    s.compressedLeft -= *n;
    return n;
}

// At the end of the data: the size, the CRC-32 and the data descriptor must all agree.
Status verifyEnd(ZipMemberState& s) {
    const ZipMember& m = *s.member;
    if (s.produced != m.uncompressedSize) return std::unexpected(memberError(m, "size mismatch"));
    if (s.crc != m.crc32) return std::unexpected(memberError(m, "checksum error"));
    const std::int64_t at = s.dataOffset + static_cast<std::int64_t>(m.compressedSize);
    // A descriptor is at least 12 bytes; a record without room for one has none, and its
    // reader must not wait for the next record's bytes to find that out.
    const bool room = m.recordEnd == 0 || m.recordEnd >= static_cast<std::uint64_t>(at) + 12;
    if ((m.flags & kFlagDescriptor) && room) {
        std::array<char, 8> d{};
        if (auto st = readFullAt(s.file, at, d); !st) return st;
        const std::uint32_t first = le32(d.data());
        // Some writers set the flag and write no descriptor: the next record starts at once.
        // The data was checked against the central directory above, so that is no fault.
        const bool missing = first == kLocalHeaderSig || first == kCentralHeaderSig ||
                             first == kEnd64Sig || first == kEndSig;
        const std::uint32_t crc = first == kDescriptorSig ? le32(d.data() + 4) : first;
        if (!missing && crc != m.crc32) {
            return std::unexpected(
                memberError(m, "data descriptor does not match the central directory"));
        }
    }
    s.verified = true;
    return {};
}

}  // namespace

Result<size_t> ZipMemberStream::read(std::span<char> buf) {
    ZipMemberState& s = *state_;
    if (s.verified || buf.empty()) return 0;
    size_t produced = 0;
    if (!s.deflated) {
        auto n = readCompressed(s, buf);
        if (!n) return n;
        produced = *n;
    } else {
        s.zs.next_out = reinterpret_cast<Bytef*>(buf.data());
        s.zs.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
        const uInt outStart = s.zs.avail_out;
        while (!s.streamEnded && s.zs.avail_out == outStart) {
            if (s.zs.avail_in == 0 && s.compressedLeft > 0) {
                auto n = readCompressed(s, s.input);
                if (!n) return n;
                s.zs.next_in = reinterpret_cast<Bytef*>(s.input.data());
                s.zs.avail_in = static_cast<uInt>(*n);
            }
            const int rc = inflate(&s.zs, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                s.streamEnded = true;
            } else if (rc == Z_BUF_ERROR && s.zs.avail_in == 0 && s.compressedLeft == 0) {
                return std::unexpected(memberError(*s.member, "unexpected end of compressed data"));
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                return std::unexpected(
                    memberError(*s.member, s.zs.msg ? s.zs.msg : "invalid compressed data"));
            }
        }
        produced = outStart - s.zs.avail_out;
    }
    if (produced > 0) {
        s.produced += produced;
        if (s.produced > s.member->uncompressedSize) {
            return std::unexpected(memberError(*s.member, "size mismatch"));
        }
        s.crc = crc32_z(s.crc, reinterpret_cast<const Bytef*>(buf.data()), produced);
        return produced;
    }
    if (auto st = verifyEnd(s); !st) return std::unexpected(st.error());
    return 0;
}

}  // namespace kestrova

#pragma once
// A zip archive reader: the member list in central-directory order and a stream of each
// member's uncompressed data. Streams of different members may be read from different
// threads at once; they share only the archive's byte source, which is read at explicit
// offsets.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "archive/byte_source.h"

namespace kestrova {

// The directory and symbolic-link flags of a member's file mode; the low bits are permission
// bits.
inline constexpr unsigned kModeDir = 0x80000000u;
inline constexpr unsigned kModeLink = 0x40000000u;
inline constexpr unsigned kModePerm = 0777;

struct ZipMember {
    std::string name;   // UTF-8, decoded by zipMemberName
    unsigned mode = 0;  // permission bits | kModeDir
    std::uint16_t versionMadeBy = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t externalAttrs = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint64_t localHeaderOffset = 0;
    // Where the next record (or the central directory) begins: the member's local header, data
    // and descriptor lie before it.
    std::uint64_t recordEnd = 0;
    size_t nextRecord = 0;  // the member whose record begins there; members.size(): the directory
    std::uint64_t dataOffset = 0;  // after the local header, as that header gives its lengths

    bool isDir() const { return (mode & kModeDir) != 0; }
    // A symbolic link made on Unix or macOS: its data is the link's target, not file content.
    bool isLink() const { return (mode & kModeLink) != 0; }
};

struct ZipArchive {
    ByteSource source;
    std::vector<ZipMember> members;
    // What the end record counts (modulo 2^16 without ZIP64): a count that differs from the
    // members found is no fault, so this is only for a caller that wants to say so.
    std::uint64_t declaredCount = 0;
};

// The member list is held in memory, also in the 32-bit product: a central directory or a
// member count beyond these makes the archive invalid. A core has some thousands of files.
inline constexpr std::uint64_t kZipMaxCentralDirectory = 128u << 20;
inline constexpr size_t kZipMaxMembers = 1u << 20;

// Opens the file and reads its central directory, whole, by its size and offset (in pieces,
// never at once), and every member's local header. A size that deflated data cannot reach
// makes the archive invalid. Members whose data would overlap (one local
// record claimed by several entries, or an entry reaching into the next) make the archive
// invalid: they would write far more than the archive holds. Data in front of the archive (a
// self-extractor's program) is allowed: when the central directory is found that far after
// where its offset points, every offset is read shifted by it, as unzip and bsdtar do.
Result<ZipArchive> openZip(std::string_view path);
Result<ZipArchive> openZipSource(ByteSource source);

// The two halves of openZipSource, for an archive that is still arriving: the end records
// and the central directory (the members with their record ends, the overlaps that the
// central directory shows refused), then each member's local header once its record is
// there, which sets dataOffset and refuses data that would reach past the record's end.
Result<ZipArchive> readZipDirectory(ByteSource source);
Status readZipLocalHeader(const ZipArchive& archive, ZipMember& member);

// Whether deflated data of `compressed` bytes can inflate to `uncompressed` bytes: a size
// beyond is a lie of whoever declared it (a central directory, a member index).
bool deflateCanYield(std::uint64_t compressed, std::uint64_t uncompressed);

// A member's mode from "version made by", the external attributes and the name.
unsigned zipMemberMode(std::uint16_t versionMadeBy, std::uint32_t externalAttrs,
                       std::string_view name);

// A member's name as UTF-8: with the UTF-8 flag (bit 11) as stored; else the Info-ZIP Unicode
// Path extra field (0x7075) when its CRC-32 matches the stored name; else the stored name when
// it is valid UTF-8 (tools on Linux and macOS write UTF-8 without the flag); else the stored
// name decoded from the OEM code page, as old Windows tools write it.
std::string zipMemberName(std::string_view stored, std::uint16_t flags, std::string_view extra);

struct ZipMemberState;  // inflate state and input buffer of one open member

// One member's uncompressed data. read() gives 0 at the end, after the size and CRC-32 have
// been checked; a mismatch is an error, never a short or wrong file. A data descriptor that
// follows the data must agree; one that the flags announce but the writer left out (the next
// record follows the data at once) is no error, as with bsdtar. One thread at a time.
class ZipMemberStream {
  public:
    explicit ZipMemberStream(std::unique_ptr<ZipMemberState> state);
    ZipMemberStream(ZipMemberStream&&) noexcept;
    ZipMemberStream& operator=(ZipMemberStream&&) noexcept;
    ~ZipMemberStream();

    Result<size_t> read(std::span<char> buf);

  private:
    std::unique_ptr<ZipMemberState> state_;
};

// Fails for encrypted members, compression methods other than stored and deflated, and stored
// members whose two sizes differ: what openZipMember refuses, asked before anything is written.
Status checkZipMemberSupported(const ZipMember& member);

// Fails as checkZipMemberSupported does.
Result<ZipMemberStream> openZipMember(const ZipArchive& archive, const ZipMember& member);

}  // namespace kestrova

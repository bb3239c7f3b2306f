#pragma once
// The member index the publisher writes beside a zip release: every central-directory entry of
// the archive, where its whole local record lies and the SHA-256 of its content, so that an
// update can fetch only the records of the members that changed. The text, LF line ends:
//
//   kestrova-core-index-v1
//   archive <size> <sha256>
//   member <record offset> <record length> <method> <crc32> <compressed size>
//          <uncompressed size> <version made by> <flags> <external attributes>
//          <content sha256> <central extra> <stored name>        (one line, one single space
//   ...                                                           between the fields)
//   end
//
// Numbers are decimal without sign or leading zero; the CRC-32 is 8 lower-case hex digits, the
// digests 64; the central extra field is lower-case hex, "-" when empty; the stored name, the
// rest of the line, holds its raw bytes with those below 0x20, 0x7F and '%' written as %XX.
// Record length: the 30-byte local header, its name and extra field, the data and a data
// descriptor if there is one. One member line for each entry, in central-directory order.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "archive/zip_reader.h"

namespace kestrova {

struct CoreIndexMember {
    std::uint64_t recordOffset = 0;  // of the local header, in the archive
    std::uint64_t recordLength = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    std::uint16_t versionMadeBy = 0;
    std::uint16_t flags = 0;
    std::uint32_t externalAttrs = 0;
    std::string sha256;        // of the uncompressed content, 64 lower-case hex digits
    std::string centralExtra;  // the central directory entry's extra field, raw bytes
    std::string storedName;    // raw bytes, as the central directory stores them

    bool operator==(const CoreIndexMember&) const = default;
};

struct CoreIndex {
    std::int64_t archiveSize = 0;
    std::string archiveSha256;  // 64 lower-case hex digits
    std::vector<CoreIndexMember> members;

    bool operator==(const CoreIndex&) const = default;
};

// The most of an index the bootstrapper downloads. A member line takes about 150 bytes (two
// digests make 128 of them), so this is some 100,000 members: far beyond a core's thousands of
// files, and small enough to hold whole in the 32-bit product.
inline constexpr std::size_t kCoreIndexMaxBytes = 16u << 20;
// The zip reader's bound, so an index names no more members than an archive may hold. The
// shortest member line has about 100 bytes, so the byte bound above is met first.
inline constexpr std::size_t kCoreIndexMaxMembers = kZipMaxMembers;

struct CoreIndexLimits {
    std::size_t maxBytes = kCoreIndexMaxBytes;
    std::size_t maxMembers = kCoreIndexMaxMembers;
};

// Reads an index. Anything not exactly in the form above is invalid (ErrorKind::Invalid, the
// message names the line), and so are: more bytes or members than the limits; a record outside
// the archive, too short for its compressed data or longer than one record can be; records
// that overlap (two entries on one record too), as the zip reader refuses them; a deflated
// member whose size its compressed data cannot reach (deflateCanYield); a stored member whose
// two sizes differ. Not refused here, as an archive's central directory does not make them
// invalid either: encrypted members, unknown methods, unsafe or duplicate names. The install's
// planning refuses those as it does for an archive's members.
Result<CoreIndex> parseCoreIndex(std::string_view text, const CoreIndexLimits& limits = {});

// The member the zip reader makes of the central-directory entry the index describes: the name
// decoded by zipMemberName, the mode by zipMemberMode, localHeaderOffset the record's offset.
// dataOffset is left 0: only the record's own local header tells where its data begins.
ZipMember zipMemberOf(const CoreIndexMember& member);

}  // namespace kestrova

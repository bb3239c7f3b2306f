/*
 * Produces member indexes for tests, as text and from real zip files. coreIndexOfZip reads the
 * archive twice over: through openZip for the decoded members and their content, and as raw bytes
 * for the stored names, the extra fields and the record lengths. The two views are walked in step,
 * one central header for each member. formatCoreIndex then turns such an index, or a parsed one,
 * into text.
 */
#include "core_index_support.h"

#include <array>
#include <vector>

#include "base/strfmt.h"
#include "files/sha.h"
#include "archive/byte_source.h"
#include "archive/zip_reader.h"

namespace kestrova::test {

namespace {

std::uint32_t le16(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return u[0] | (u[1] << 8);
}
std::uint32_t le32(const char* p) {
    return le16(p) | (le16(p + 2) << 16);
}
std::uint64_t le64(const char* p) {
    return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// Escaping '%' as well keeps the text reversible: "a%b" becomes "a%25b". Bytes from 0x80 up pass
// through unchanged.
std::string escapeName(std::string_view name) {
    std::string out;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || c == '%') {
            out += strfmt("%%%02X", unsigned(u));
        } else {
            out += c;
        }
    }
    return out;
}

std::string hex(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) out += strfmt("%02x", unsigned(static_cast<unsigned char>(c)));
    return out;
}

// Each extra field is a 2-byte tag, a 2-byte length and that many bytes, so the step is 4 plus the
// length. Fewer than 4 bytes left end the search.
bool hasExtra(std::string_view extra, std::uint32_t tag) {
    for (size_t i = 0; i + 4 <= extra.size(); i += 4 + le16(&extra[i + 2])) {
        if (le16(&extra[i]) == tag) return true;
    }
    return false;
}

Result<std::string> sha256Hex(std::string_view data) {
    auto digest = digestOf(data, HashAlgorithm::Sha256);
    if (!digest) return std::unexpected(digest.error());
    return hexEncode(*digest);
}

}  // namespace

// The fields are separated by single spaces, so an empty central extra is written as "-" to keep
// its place. The name goes last on the line.
std::string formatCoreIndex(const CoreIndex& index) {
    std::string text = "kestrova-core-index-v1\n";
    text += strfmt("archive %lld %s\n", static_cast<long long>(index.archiveSize),
                   index.archiveSha256.c_str());
    for (const CoreIndexMember& m : index.members) {
        text +=
            strfmt("member %llu %llu %u %08x %llu %llu %u %u %u %s %s ",
                   static_cast<unsigned long long>(m.recordOffset),
                   static_cast<unsigned long long>(m.recordLength), unsigned(m.method),
                   unsigned(m.crc32), static_cast<unsigned long long>(m.compressedSize),
                   static_cast<unsigned long long>(m.uncompressedSize), unsigned(m.versionMadeBy),
                   unsigned(m.flags), unsigned(m.externalAttrs), m.sha256.c_str(),
                   m.centralExtra.empty() ? "-" : hex(m.centralExtra).c_str());
        text += escapeName(m.storedName) + "\n";
    }
    return text + "end\n";
}

Result<CoreIndex> coreIndexOfZip(std::string_view path) {
    auto archive = openZip(path);
    if (!archive) return std::unexpected(archive.error());
    std::string bytes(static_cast<size_t>(archive->source.size), '\0');
    if (auto st = readFullAt(archive->source, 0, bytes); !st) return std::unexpected(st.error());

    // The central directory, for what openZip does not keep: the raw names and extra fields.
    const size_t end = bytes.rfind("PK\x05\x06");
    if (end == std::string::npos) return std::unexpected(makeError("no end record"));
    std::uint64_t cdOffset = le32(&bytes[end + 16]);
    // A ZIP64 locator takes the 20 bytes just before the end record. Its field at 8 (end - 12)
    // gives the offset of the ZIP64 end record, whose field at 48 holds the central directory's
    // offset.
    if (end >= 20 && le32(&bytes[end - 20]) == 0x07064b50) {
        cdOffset = le64(&bytes[static_cast<size_t>(le64(&bytes[end - 12])) + 48]);
    }
    size_t at = static_cast<size_t>(cdOffset);

    CoreIndex index;
    index.archiveSize = archive->source.size;
    auto archiveSha = sha256Hex(bytes);
    if (!archiveSha) return std::unexpected(archiveSha.error());
    index.archiveSha256 = *archiveSha;
    // Pairs each member with the central header at the same position, so it relies on
    // archive->members being in central directory order.
    for (const ZipMember& zm : archive->members) {
        if (le32(&bytes[at]) != 0x02014b50) return std::unexpected(makeError("central header"));
        const size_t nameLen = le16(&bytes[at + 28]), extraLen = le16(&bytes[at + 30]);
        const size_t commentLen = le16(&bytes[at + 32]);
        CoreIndexMember m;
        m.storedName = bytes.substr(at + 46, nameLen);
        m.centralExtra = bytes.substr(at + 46 + nameLen, extraLen);
        // Steps over the fixed 46 bytes and the three variable parts to the next central header.
        at += 46 + nameLen + extraLen + commentLen;

        m.recordOffset = zm.localHeaderOffset;
        m.method = zm.method;
        m.crc32 = zm.crc32;
        m.compressedSize = zm.compressedSize;
        m.uncompressedSize = zm.uncompressedSize;
        m.versionMadeBy = zm.versionMadeBy;
        m.flags = zm.flags;
        m.externalAttrs = zm.externalAttrs;

        // The descriptor after the data: 12 bytes, 16 with its signature, 8 more for ZIP64
        // sizes (which the local header announces with its ZIP64 extra field); none when the
        // next record follows at once.
        const auto lh = static_cast<size_t>(zm.localHeaderOffset);
        // The local header has its own name and extra lengths, which may differ from the central
        // ones, so they are read from it.
        const std::string_view localExtra(&bytes[lh + 30 + le16(&bytes[lh + 26])],
                                          le16(&bytes[lh + 28]));
        std::uint64_t end = zm.dataOffset + zm.compressedSize;
        // Flag bit 3 announces a descriptor. With a signature it takes 8 + 8 = 16 bytes, or 24
        // with ZIP64 sizes; without one, 12 or 20. A local or central header found right after the
        // data means there is none.
        if (zm.flags & 0x0008) {
            const std::uint32_t next = le32(&bytes[static_cast<size_t>(end)]);
            const std::uint64_t sizes = hasExtra(localExtra, 0x0001) ? 16 : 8;
            if (next == 0x08074b50) {
                end += 8 + sizes;
            } else if (next != 0x04034b50 && next != 0x02014b50) {
                end += 4 + sizes;
            }
        }
        // Counted from the local header, so the length covers header, name, extra field, data and
        // descriptor.
        m.recordLength = end - m.recordOffset;

        std::string content;
        // A directory is not opened; its digest is that of empty content.
        if (!zm.isDir()) {
            auto stream = openZipMember(*archive, zm);
            if (!stream) return std::unexpected(stream.error());
            std::array<char, 16384> buf{};
            for (;;) {
                auto n = stream->read(buf);
                if (!n) return std::unexpected(n.error());
                if (*n == 0) break;
                content.append(buf.data(), *n);
            }
        }
        auto sha = sha256Hex(content);
        if (!sha) return std::unexpected(sha.error());
        m.sha256 = *sha;
        index.members.push_back(std::move(m));
    }
    return index;
}

}  // namespace kestrova::test

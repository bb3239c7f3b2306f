/*
 * Builds zip, tar and gzip archives in memory, as strings. makeZip writes the local records and
 * the central directory side by side in one pass, then joins them and adds the end record. The tar
 * side works in steps: makeTar gives entries without an end, tarEnd gives the end blocks and gzip
 * wraps any bytes, and makeTarGz chains the three.
 */
#include "archive_writer.h"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace kestrova::test {

namespace {

void put16(std::string& s, std::uint16_t v) {
    s += char(v & 0xFF);
    s += char(v >> 8);
}
// Lowest byte first, as zip wants it: 0x04034b50 comes out as "PK" followed by the bytes 3 and 4.
void put32(std::string& s, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s += char((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::string makeZip(const Members& members, MemberPerms perms) {
    const bool dos = perms == MemberPerms::DosReadOnly;
    const std::uint32_t unixMode = perms == MemberPerms::UnixReadOnly ? 0100444u : 0100644u;
    std::string out, central;
    for (const auto& [name, content] : members) {
        const auto crc = static_cast<std::uint32_t>(crc32(
            0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
        // Taken before the local header is appended, so it is where this member's record starts;
        // the central entry repeats it below.
        const auto offset = static_cast<std::uint32_t>(out.size());
        const auto size = static_cast<std::uint32_t>(content.size());
        put32(out, 0x04034b50);
        put16(out, 20), put16(out, 0), put16(out, 0), put16(out, 0), put16(out, 0x21);
        put32(out, crc), put32(out, size), put32(out, size);
        put16(out, static_cast<std::uint16_t>(name.size())), put16(out, 0);
        out += name;
        out += content;
        put32(central, 0x02014b50);
        // Made by Unix (3) or FAT (0).
        put16(central, ((dos ? 0 : 3) << 8) | 20), put16(central, 20), put16(central, 0),
            put16(central, 0);
        put16(central, 0), put16(central, 0x21);
        put32(central, crc), put32(central, size), put32(central, size);
        put16(central, static_cast<std::uint16_t>(name.size())), put16(central, 0),
            put16(central, 0);
        put16(central, 0), put16(central, 0);
        // The Unix mode sits in the upper 16 bits: 0100444 is 0x8124, which gives 0x81240000.
        put32(central, dos ? 0x21u : unixMode << 16);  // DOS: archive and read-only
        put32(central, offset);
        central += name;
    }
    // Local records start at offset 0 of the output, so its size here is the central directory's
    // offset.
    const auto centralOffset = static_cast<std::uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0), put16(out, 0);
    put16(out, static_cast<std::uint16_t>(members.size())),
        put16(out, static_cast<std::uint16_t>(members.size()));
    put32(out, static_cast<std::uint32_t>(central.size())), put32(out, centralOffset);
    put16(out, 0);
    return out;
}

std::string makeTar(const std::vector<TarEntry>& entries) {
    std::string tar;
    for (const TarEntry& e : entries) {
        char h[512] = {};
        // snprintf cuts a name at 99 characters and ends it with a NUL; the rest of the field
        // stays zero from the initializer.
        std::snprintf(h, 100, "%s", e.name.c_str());
        std::snprintf(h + 100, 8, "%07o", e.mode);
        std::snprintf(h + 108, 8, "%07o", 0);
        std::snprintf(h + 116, 8, "%07o", 0);
        std::snprintf(h + 124, 12, "%011o", static_cast<unsigned>(e.data.size()));
        std::snprintf(h + 136, 12, "%011o", 0);
        h[156] = e.type;
        std::snprintf(h + 157, 100, "%s", e.link.c_str());
        std::memcpy(h + 257, "ustar", 6);
        std::memcpy(h + 263, "00", 2);
        // The checksum is summed with its own field read as eight spaces, so this must come after
        // the other fields are filled and before the loop.
        std::memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : h) sum += c;
        // Writes six digits and a NUL, and the eighth byte keeps its space.
        std::snprintf(h + 148, 8, "%06o", sum);
        tar.append(h, 512);
        tar += e.data;
        // Pads the data to a full 512-byte block: 5 bytes get 507 zeros. The outer remainder keeps
        // 0 or 512 bytes from getting a whole extra block.
        tar.append((512 - e.data.size() % 512) % 512, '\0');
    }
    return tar;
}

std::string tarEnd() {
    return std::string(1024, '\0');
}

std::string paxRecord(const std::string& key, const std::string& value) {
    const std::string body = " " + key + "=" + value + "\n";
    // The length counts its own digits, so it is searched upward. For path=abc the body has 10
    // bytes: 11 fails because 2 + 10 is 12, and 12 fits, giving "12 path=abc".
    size_t len = body.size() + 1;
    while (std::to_string(len).size() + body.size() != len) ++len;
    return std::to_string(len) + body;
}

std::string gzip(const std::string& data, int level) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);  // gzip wrapper
    // Room for the worst case, so that a single deflate call with Z_FINISH can write the whole
    // stream.
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string makeTarGz(const Members& members, MemberPerms perms) {
    const unsigned mode = perms == MemberPerms::Writable ? 0644 : 0444;
    std::vector<TarEntry> entries;
    for (const auto& [name, content] : members) entries.push_back({name, content, '0', "", mode});
    return gzip(makeTar(entries) + tarEnd(), Z_BEST_SPEED);
}

}  // namespace kestrova::test

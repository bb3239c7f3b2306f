// Opens the input as a tar.gz archive and reads every entry's header and data, sparse files
// with their holes. An input that
// does not begin with the gzip magic is a bare tar stream, gzipped here first, so mutations
// reach the tar headers instead of failing the gzip checksum.
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <vector>

#include "harness_file.h"
#include "archive/member_path.h"
#include "archive/tar_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    using namespace kestrova;
    static const std::string path = fuzz::inputPath(".tar.gz");
    static const bool cleanup = [] {
        std::atexit([] { unlink(path.c_str()); });
        return true;
    }();
    (void)cleanup;
    if (size >= 2 && data[0] == 0x1f && data[1] == 0x8b) {
        fuzz::writeInput(path, data, size);
    } else {
        z_stream z{};
        if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
        std::vector<std::uint8_t> gz(deflateBound(&z, size) + 64);
        z.next_in = const_cast<std::uint8_t*>(data);
        z.avail_in = static_cast<uInt>(size);
        z.next_out = gz.data();
        z.avail_out = static_cast<uInt>(gz.size());
        if (deflate(&z, Z_FINISH) != Z_STREAM_END) std::abort();
        gz.resize(z.total_out);
        deflateEnd(&z);
        fuzz::writeInput(path, gz.data(), gz.size());
    }

    auto reader = openTarGz(path);
    if (!reader) return 0;
    std::vector<char> buf(64 * 1024);
    std::int64_t total = 0;
    while (total < fuzz::kMaxOutputPerRun) {
        auto header = reader->next();
        if (!header || !*header) break;
        const TarHeader& h = **header;
        (void)isUnsafeMemberName(h.name);
        if (h.typeflag == kTarTypeHardLink) (void)isUnsafeMemberName(h.linkName);
        if (h.size < 0) std::abort();
        // A sparse map that reached the caller is sorted, apart, inside the real size, and
        // holds exactly the stored data.
        if (h.sparse) {
            std::int64_t end = 0;
            std::int64_t sum = 0;
            for (const TarSparseRegion& r : h.regions) {
                if (r.offset < end || r.size <= 0 || r.offset > h.size - r.size) std::abort();
                end = r.offset + r.size;
                sum += r.size;
            }
            if (sum != h.storedSize || h.regions.size() > kTarMaxSparseRegions) std::abort();
        }
        const bool hasData = (*header)->typeflag == kTarTypeFile;
        std::int64_t got = 0;
        while (total < fuzz::kMaxOutputPerRun) {
            auto n = reader->read(buf);
            if (!n) break;
            // A file's data that ends cleanly has exactly the size in its header.
            if (*n == 0) {
                if (hasData && got != (*header)->size) std::abort();
                break;
            }
            if (*n > buf.size()) std::abort();
            got += static_cast<std::int64_t>(*n);
            total += static_cast<std::int64_t>(*n);
        }
    }
    return 0;
}

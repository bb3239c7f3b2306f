// Reads the input as a member index. An index that is accepted keeps every promise of the
// parser, and its text written again reads as the same index.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core_index_support.h"
#include "install/core_index.h"
#include "archive/member_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    using namespace kestrova;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto index = parseCoreIndex(text);
    if (!index) {
        // A refused input has to fail as Invalid with a message that begins with "index"; another
        // kind of error is a finding too.
        if (index.error().kind != ErrorKind::Invalid ||
            !index.error().message.starts_with("index")) {
            std::abort();
        }
        return 0;
    }
    if (index->archiveSize < 0 || index->archiveSha256.size() != 64) std::abort();
    const auto archiveSize = static_cast<std::uint64_t>(index->archiveSize);
    std::vector<const CoreIndexMember*> order;
    for (const CoreIndexMember& m : index->members) {
        if (m.storedName.empty() || m.sha256.size() != 64) std::abort();
        // The subtraction is reached only once recordOffset is known to be within archiveSize, so
        // it cannot wrap. With an archive of 100 bytes, offset 90 and length 20, 20 > 10 aborts.
        if (m.recordOffset > archiveSize || m.recordLength > archiveSize - m.recordOffset) {
            std::abort();
        }
        // 30 bytes is the fixed part of a zip local header, so a record holds at least that plus
        // its compressed data.
        if (m.recordLength < 30 || m.compressedSize > m.recordLength - 30) std::abort();
        if (m.method == 0 && m.compressedSize != m.uncompressedSize) std::abort();
        if (m.method == 8 && !deflateCanYield(m.compressedSize, m.uncompressedSize)) std::abort();
        const ZipMember z = zipMemberOf(m);
        if (z.localHeaderOffset != m.recordOffset || z.dataOffset != 0) std::abort();
        (void)isUnsafeMemberName(z.name);
        order.push_back(&m);
    }
    // Once the records are sorted by offset, comparing neighbours is enough to find an overlap.
    // Records may touch: one of 50 bytes at 0 may be followed by one at 50.
    std::sort(order.begin(), order.end(),
              [](const auto* a, const auto* b) { return a->recordOffset < b->recordOffset; });
    for (size_t i = 1; i < order.size(); ++i) {
        if (order[i - 1]->recordOffset + order[i - 1]->recordLength > order[i]->recordOffset) {
            std::abort();
        }
    }
    auto again = parseCoreIndex(test::formatCoreIndex(*index));
    if (!again || !(*again == *index)) std::abort();
    return 0;
}

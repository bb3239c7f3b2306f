// Reads the input as the self-update's latest.yml.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "install/self_update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    auto m = kestrova::parseSelfUpdateManifest(
        std::string_view(reinterpret_cast<const char*>(data), size));
    // The parser returns a manifest for every input, so the check is on the length of its sha512
    // text.
    if (m.sha512.size() > kestrova::kManifestReadLimit) std::abort();
    return 0;
}

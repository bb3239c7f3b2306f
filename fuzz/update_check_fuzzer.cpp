// Decodes the input as an update check answer.
#include <cstdint>
#include <string_view>

#include "update/update_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    auto r =
        kestrova::decodeUpdateResponse(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)r;
    return 0;
}

// Decodes the input as an update check answer, and checks that the scanner which ends the
// reading never stops before the end of a value the decoder accepts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "update/update_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto whole = kestrova::decodeUpdateResponse(body);
    // Fed in two pieces, as a body arrives: what the reader would have read when it stopped.
    kestrova::UpdateBodyScanner scanner;
    const size_t split = size / 2;
    size_t read = size;
    if (scanner.add(body.substr(0, split))) {
        read = split;
    } else if (scanner.add(body.substr(split))) {
        read = size;
    }
    auto prefix = kestrova::decodeUpdateResponse(body.substr(0, read));
    if (whole.has_value() != prefix.has_value()) std::abort();
    if (whole && !(*whole == *prefix)) std::abort();
    return 0;
}

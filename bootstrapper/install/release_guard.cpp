#include "install/release_guard.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "base/path.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "install/freshness.h"
#include "install/markers.h"
#include "update/release_signature.h"
#include "workdir/workdir.h"

namespace kestrova {

std::int64_t acceptedReleaseSerial(std::string_view dataDir) {
    const auto text = readMarker(joinPath({dataDir, kReleaseSerialFile}));
    if (!text) return 0;
    const std::string_view digits = trimSpace(*text);
    std::int64_t serial = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), serial);
    if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
    return serial;
}

UpdateCheckResult holdReleaseSerial(std::string_view dataDir, UpdateCheckResult check,
                                    const ReleaseKeys& keys, std::int64_t floor) {
    if (!keys.required || check.error) return check;
    const std::int64_t recorded = acceptedReleaseSerial(dataDir);
    const std::int64_t least = std::max(recorded, floor);
    const std::int64_t serial = check.response.ReleaseSerial;
    if (serial < least) {
        return {UpdateResponse{},
                makeError(strfmt("ответ API отклонён: выпуск %lld старше уже принятого %lld",
                                 static_cast<long long>(serial), static_cast<long long>(least)),
                          ErrorKind::Invalid)};
    }
    if (serial > recorded) {
        writeMarker(joinPath({dataDir, kReleaseSerialFile}), std::to_string(serial));
    }
    return check;
}

}  // namespace kestrova

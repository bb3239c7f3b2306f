/*
 * Gathers the run log's opening lines from the system facts, build constants, data directory and
 * proxy description, and returns them in a fixed order without writing anything.
 */
#include "base/platform.h"
#include "base/strfmt.h"
#include "buildinfo.h"
#include "main.h"
#include "net/http_client.h"

namespace kestrova {

std::vector<std::string> runLogHeader(std::string_view dataDir) {
    const SystemVersion& system = systemVersion();
    std::string systemLine = strfmt("system: %s %u.%u build %u", system.name.c_str(), system.major,
                                    system.minor, system.build);
    // An empty service pack adds nothing, so version 6.1 build 7601 then ends "build 7601, WOW64:
    // no".
    if (!system.servicePack.empty()) systemLine += " (" + system.servicePack + ")";
    systemLine += system.wow64 ? ", WOW64: yes" : ", WOW64: no";
    return {
        strfmt("version: %s (built %s)", Version, BuildTime),
        systemLine,
        "data directory: " + std::string(dataDir),
        "proxy: " + describeProxyFor(kBaseUrl),
        std::string("base address: ") + kBaseUrl,
    };
}

}  // namespace kestrova

#include "install/launcher.h"

namespace kestrova {

Result<std::string> ensureLauncher(std::string_view, const UpdateResponse&) {
    // The installer is not built yet; a run must not pretend that a launcher is there.
    return std::unexpected(makeError("установка ядра лаунчера ещё не реализована"));
}

}  // namespace kestrova

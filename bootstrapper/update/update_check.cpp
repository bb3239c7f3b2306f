#include "update/update_check.h"

namespace kestrova {

UpdateCheckResult fetchUpdateInfo() {
    // The HTTP client is not built yet: the run goes on offline, and says so.
    return {UpdateResponse{}, makeError("проверка обновлений ещё не реализована")};
}

}  // namespace kestrova

#pragma once
// Writes a file in place, setting a locked target aside when a process holds it.
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace kestrova {

// Writes everything `source` yields into `targetPath` (its directory must exist). `mode` is
// the permission bits for a newly created file (0644, 0755, or an archive member's own).
Status writeTargetFile(std::string_view targetPath, const ReadFn& source, unsigned mode);

}  // namespace kestrova

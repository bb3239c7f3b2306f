/*
 * Fails every call with an error, without calling the source or touching the target.
 */
#include "download/file_replace.h"

namespace kestrova {

Status writeTargetFile(std::string_view, const ReadFn&, unsigned) {
    return std::unexpected(makeError("file replacement is not built yet"));
}

}  // namespace kestrova

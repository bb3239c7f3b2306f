#include "install/markers.h"

#include "files/small_file.h"

namespace kestrova {

void writeMarker(std::string_view path, std::string_view value) {
    // Through a temporary file and a rename: a crash leaves the old value or the new one.
    (void)writeFileDurably(path, value, 0644);
}

}  // namespace kestrova

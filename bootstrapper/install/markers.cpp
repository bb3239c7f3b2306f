#include "install/markers.h"

#include "files/file_io.h"

namespace kestrova {

void writeMarker(std::string_view path, std::string_view value) {
    auto file = openFile(path, OpenMode::WriteTruncate, 0644);
    if (!file) return;
    (void)file->write(value);
    (void)file->close();
}

}  // namespace kestrova

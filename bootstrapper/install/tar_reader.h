#pragma once
// A streaming reader of tar archives inside gzip: concatenated gzip members read as one
// stream; ustar, GNU (long names and long link names) and PAX (path, linkpath, size; global
// records apply to every later entry) headers; header checksums; base-256 numbers. It yields
// one header per entry; a truncated archive is an error, never a short entry.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestrova {

struct TarHeader {
    std::string name;      // long names and PAX paths resolved
    std::string linkName;  // of link entries
    char typeflag = 0;     // a legacy zero flag is given as '0', or '5' for names ending in '/'
    std::int64_t mode = 0;
    std::int64_t size = 0;  // of the entry's data
};

inline constexpr char kTarTypeFile = '0';
inline constexpr char kTarTypeDir = '5';

struct TarGzState;  // the open file, the inflater and the position in the tar stream

// One thread at a time.
class TarGzReader {
  public:
    explicit TarGzReader(std::unique_ptr<TarGzState> state);
    TarGzReader(TarGzReader&&) noexcept;
    TarGzReader& operator=(TarGzReader&&) noexcept;
    ~TarGzReader();

    // The next entry's header, skipping what is left of the current entry; nullopt at the
    // normal end of the archive.
    Result<std::optional<TarHeader>> next();
    // The current entry's data; 0 at its end.
    Result<size_t> read(std::span<char> buf);

  private:
    std::unique_ptr<TarGzState> state_;
};

// Opens the file and reads the gzip header at once.
Result<TarGzReader> openTarGz(std::string_view path);

}  // namespace kestrova

#pragma once
// A streaming reader of tar archives inside gzip: concatenated gzip members read as one
// stream; ustar, GNU (long names and long link names) and PAX (path, linkpath, size; global
// records apply to every later entry) headers; header checksums; base-256 numbers; GNU sparse
// files (the old 'S' entries with their extension blocks, and the PAX forms 0.0, 0.1 and 1.0).
// It yields one header per entry; a truncated archive is an error, never a short entry. The
// archive ends at its first zero block, as GNU tar and bsdtar read it; the gzip stream is
// still inflated to its end, where every member's CRC-32 and length are checked (a mismatch
// is an error at the end). Bytes after the last member that do not begin another are ignored.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "archive/byte_source.h"
#include "base/error.h"

namespace kestrova {

// A stretch of a sparse file that the archive holds; the rest of the file is zeros.
struct TarSparseRegion {
    std::int64_t offset = 0;
    std::int64_t size = 0;
};

struct TarHeader {
    std::string name;      // long names, PAX paths and the real names of sparse files resolved
    std::string linkName;  // of link entries
    // A legacy zero flag is given as '0'; it and '0' as '5' for names ending in '/'.
    char typeflag = 0;
    std::int64_t mode = 0;
    std::int64_t size = 0;  // of the entry's data as read(): a sparse file's real size
    // A sparse file (given as a regular file): its data regions, sorted, apart, inside `size`.
    bool sparse = false;
    std::vector<TarSparseRegion> regions;
    std::int64_t storedSize = 0;  // bytes of data the archive holds for the entry
};

inline constexpr char kTarTypeFile = '0';
inline constexpr char kTarTypeHardLink = '1';
inline constexpr char kTarTypeDir = '5';

// What an extraction makes of an entry, by its type flag, as GNU tar does: contiguous files
// ('7') and types it does not know are written as regular files, GNU dump directories ('D')
// are directories; links, devices, FIFOs, volume labels ('V') and the obsolete GNU name lists
// ('N') make nothing. Long names, PAX records and sparse files never reach the caller as such.
enum class TarEntryKind { File, Directory, HardLink, Skipped };
TarEntryKind tarEntryKind(char typeflag);

// Sparse maps are held in memory: no real file comes near this many regions.
inline constexpr size_t kTarMaxSparseRegions = 1 << 17;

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
    // The current entry's data, a sparse file's holes as zeros; 0 at its end.
    Result<size_t> read(std::span<char> buf);

    // The inflated length the gzip trailer announces (ISIZE), when it can stand for the whole
    // stream: nullopt when the compressed size shows that the length passed 4 GiB and wrapped.
    // A stream of several gzip members announces only its last member's length; that shows
    // only while reading.
    std::optional<std::int64_t> announcedLength() const;
    // From here on, reading fails as soon as the stream would pass the announced length (at a
    // header whose data would pass it, before the data, or when more has been inflated), and
    // when a second gzip member follows the first.
    void expectAnnouncedLength();
    // True for the error of such a failure: the announced length said nothing sure.
    bool isAnnouncedLengthFailure(const Error& e) const;

  private:
    std::unique_ptr<TarGzState> state_;
};

// Opens the file and reads the gzip header at once.
Result<TarGzReader> openTarGz(std::string_view path);
// The same over any source. Without `readTrailer` the last bytes are not read (they may not
// have arrived yet): no length is announced then.
Result<TarGzReader> openTarGzSource(ByteSource source, bool readTrailer = true);

}  // namespace kestrova

/*
 * Carries an install through four stages: an emptied staging directory, a plan made from what was
 * staged, a commit record, and the apply that turns staged files into the core. The record is the
 * pivot: before it exists a start throws the staging directory away, afterwards it repeats the
 * apply until that succeeds. Record and core list are line-based texts that share one file-line
 * codec, and a text that does not parse completely is refused as a whole. A caller stages between
 * beginStaging and planStagedInstall, then calls commitStaging and applyStaging in that order;
 * nothing is kept in memory between the last two, since the apply rereads the record from disk.
 */
#include "install/staged_install.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "base/files.h"
#include "base/path.h"
#include "base/platform.h"
#include "base/strfmt.h"
#include "base/text.h"
#include "files/file_io.h"
#include "files/file_replace.h"
#include "files/small_file.h"
#include "archive/member_names.h"
#include "workdir/workdir.h"

namespace kestrova {

namespace {

// Version 2 of both names each file's SHA-256 after its size; version 1 (older builds) is read
// as well, its files without a digest.
constexpr std::string_view kCommitFormat = "kestrova-staged-install-v2";
// The first line alone tells the versions apart. New texts are written with the v2 line only, so
// v1 matters just to the two readers, which then expect no digest field.
constexpr std::string_view kCommitFormatV1 = "kestrova-staged-install-v1";
constexpr std::string_view kCoreFilesFormat = "kestrova-core-files-v2";
constexpr std::string_view kCoreFilesFormatV1 = "kestrova-core-files-v1";
// The record lies beside "files", not in it, so listStagedFiles does not meet it and it cannot end
// up in the core.
constexpr std::string_view kCommitName = "commit.txt";
// The record and the list name every file of a core: far beyond any release, far below memory.
constexpr std::size_t kRecordReadLimit = 64u << 20;

// Stands in for a step callback that was not given, because calling an empty std::function throws.
void noStep(std::string_view) {}

std::string commitPath(std::string_view dataDir) {
    return joinPath({stagingDir(dataDir), kCommitName});
}
std::string coreFilesPath(std::string_view dataDir) {
    return joinPath({dataDir, kCoreFilesFile});
}

// Paths are written with '%', CR, LF and other control bytes escaped, so that one line is one
// entry whatever a member was called.
std::string escapePath(std::string_view path) {
    // Only the bytes that would break a line, and the escape sign itself, change: "a%b" becomes
    // "a%25b" and a line feed becomes "%0A". Spaces stay as they are, which is why a path or value
    // has to be the last field of its line.
    std::string out;
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || c == '%') {
            out += strfmt("%%%02X", unsigned(u));
        } else {
            out += c;
        }
    }
    return out;
}

// Reverses escapePath. A '%' without two hex digits after it makes the whole text invalid instead
// of being taken literally: "a%4" and "a%zz" give nothing, "a%41" gives "aA".
std::optional<std::string> unescapePath(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must lie within the text; for "a%4" the sign is at 1 and 1 + 2 reaches the
        // length 3.
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hexDigitValue(text[i + 1]), lo = hexDigitValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// A relative path below "core": no empty, "." or ".." element and not absolute, so a damaged
// record cannot name anything outside.
bool isInsidePath(std::string_view path) {
    // Backslash and colon are refused outright, since on Windows they would act as a separator or
    // name a drive or stream, and the element check below splits at "/" only.
    if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos ||
        path.find(':') != std::string_view::npos) {
        return false;
    }
    size_t start = 0;
    for (;;) {
        // For "bin/../x" the elements are "bin" and "..", and the second one ends the check. A
        // trailing slash, as in "bin/", leaves an empty last element and is refused too.
        const size_t slash = path.find('/', start);
        const std::string_view part = path.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// Takes the whole text or nothing: "12x" stops before the end, an empty text or "+5" does not
// start a number, a value beyond 64 bits reports an error, and "-5" parses but is turned down as
// negative.
std::optional<std::int64_t> parseSize(std::string_view text) {
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
    return v;
}

// Upper-case digits are refused, so that a digest has one spelling only.
bool isLowerSha256(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// "<size> <sha256 or -> <path>" as the list and the record write a file; "<size> <path>" in
// version 1.
std::optional<CoreFile> parseFileLine(std::string_view rest, bool withDigest) {
    // Only the leading fields are split off at spaces and the remainder is the path, spaces
    // included: "12 - bin/a b.dll" gives size 12, no digest and "bin/a b.dll".
    const size_t space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    const auto size = parseSize(rest.substr(0, space));
    rest.remove_prefix(space + 1);
    std::string sha;
    if (withDigest) {
        const size_t gap = rest.find(' ');
        if (gap == std::string_view::npos) return std::nullopt;
        const std::string_view digest = rest.substr(0, gap);
        if (digest != "-" && !isLowerSha256(digest)) return std::nullopt;
        // "-" becomes the empty string, which is how CoreFile says that the digest is not known.
        if (digest != "-") sha = digest;
        rest.remove_prefix(gap + 1);
    }
    const auto path = unescapePath(rest);
    // The path is checked after unescaping, as an escape such as "%2E%2E" would otherwise hide a
    // ".." element.
    if (!size || !path || !isInsidePath(*path)) return std::nullopt;
    return CoreFile{*path, *size, sha};
}

// The counterpart of parseFileLine with a digest. An unknown digest is written as "-" so that the
// field count stays fixed: size 12 and path "bin/a.dll" give "12 - bin/a.dll".
std::string fileLine(const CoreFile& f) {
    return std::to_string(f.size) + " " + (f.sha256.empty() ? "-" : f.sha256) + " " +
           escapePath(f.path);
}

// The views point into `text`, which must outlive them. A final line end adds no empty line:
// "a\nb\n" gives "a" and "b". A carriage return is not stripped and stays part of its line.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        lines.push_back(text.substr(0, eol));
        if (eol == std::string_view::npos) break;
        text.remove_prefix(eol + 1);
    }
    return lines;
}

// Writes the form that decodeRecord reads. The removals are stored rather than worked out again
// during the apply, because by then a repeated run may find the core list already replaced.
std::string encodeRecord(const StagedInstall& install) {
    std::string text(kCommitFormat);
    text += '\n';
    for (const auto& [name, value] : install.markers) {
        text += "marker " + escapePath(name) + " " + escapePath(value) + "\n";
    }
    for (const CoreFile& f : install.moves) text += "move " + fileLine(f) + "\n";
    for (const std::string& d : install.directories) text += "dir " + escapePath(d) + "\n";
    for (const std::string& r : install.removals) text += "remove " + escapePath(r) + "\n";
    // The bare "record" line keeps an empty list apart from no list at all: the first replaces the
    // core list with an empty one, the second leaves it untouched.
    if (install.record) {
        text += "record\n";
        for (const CoreFile& f : *install.record) text += "file " + fileLine(f) + "\n";
    }
    // A record is acted on only when whole.
    text += "end\n";
    return text;
}

// Strict on purpose: an unknown line, a bad path or a missing "end" rejects the entire record, so
// applyStaging never carries out part of one.
std::optional<StagedInstall> decodeRecord(std::string_view text) {
    const auto lines = splitLines(text);
    if (lines.empty() || (lines.front() != kCommitFormat && lines.front() != kCommitFormatV1)) {
        return std::nullopt;
    }
    const bool withDigest = lines.front() == kCommitFormat;
    StagedInstall install;
    bool ended = false;
    // Reading stops at "end"; whatever follows it is not looked at.
    for (size_t i = 1; i < lines.size() && !ended; ++i) {
        const std::string_view line = lines[i];
        const size_t space = line.find(' ');
        const std::string_view kind = line.substr(0, space);
        const std::string_view rest =
            space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
        if (kind == "end") {
            ended = true;
        } else if (kind == "record") {
            install.record.emplace();
        } else if (kind == "marker") {
            const size_t gap = rest.find(' ');
            const auto name = unescapePath(rest.substr(0, gap));
            // A line without a second space has no value and is refused, whereas a name followed
            // by a space and nothing more is a marker with empty content. Later spaces belong to
            // the value.
            const auto value = gap == std::string_view::npos ? std::optional<std::string>()
                                                             : unescapePath(rest.substr(gap + 1));
            // A marker lies directly in the data directory, hence no "/" besides the usual path
            // rules.
            if (!name || !value || name->find('/') != std::string::npos || !isInsidePath(*name)) {
                return std::nullopt;
            }
            install.markers.emplace_back(*name, *value);
        } else if (kind == "move" || kind == "file") {
            const auto f = parseFileLine(rest, withDigest);
            if (!f) return std::nullopt;
            if (kind == "move") {
                install.moves.push_back(*f);
            } else if (install.record) {
                // A "file" line counts only after the "record" line that created the list; one
                // that comes earlier makes the record invalid.
                install.record->push_back(*f);
            } else {
                return std::nullopt;
            }
        } else if (kind == "dir" || kind == "remove") {
            const auto path = unescapePath(rest);
            if (!path || !isInsidePath(*path)) return std::nullopt;
            (kind == "dir" ? install.directories : install.removals).push_back(*path);
        } else {
            return std::nullopt;
        }
    }
    if (!ended) return std::nullopt;
    return install;
}

}  // namespace

std::string stagingDir(std::string_view dataDir) {
    return joinPath({dataDir, kStagingDirName});
}

std::string stagedFilesDir(std::string_view dataDir) {
    return joinPath({stagingDir(dataDir), "files"});
}

// The removal has to succeed before anything is staged: a leftover file would be planned as part
// of the new install, and a leftover commit record would make a start apply it.
Status beginStaging(std::string_view dataDir) {
    const std::string dir = stagingDir(dataDir);
    if (Status removed = removeTree(dir); !removed) return removed;
    return makeDirectories(stagedFilesDir(dataDir));
}

// Walks the tree with a list of directories still to read instead of recursion; the empty string
// stands for the root. Digests stay empty here and are filled in by planStagedInstall.
Result<StagedTree> listStagedFiles(std::string_view dataDir) {
    StagedTree tree;
    const std::string root = stagedFilesDir(dataDir);
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string rel = std::move(pending.back());
        pending.pop_back();
        const auto entries = listDirectory(rel.empty() ? root : joinPath({root, rel}));
        if (!entries) return std::unexpected(entries.error());
        for (const DirEntry& e : *entries) {
            const std::string path = rel.empty() ? e.name : rel + "/" + e.name;
            if (e.kind == EntryKind::Directory) {
                tree.directories.push_back(path);
                pending.push_back(path);
            } else if (e.kind == EntryKind::File) {
                const auto size = fileSize(joinPath({root, path}));
                if (!size) return std::unexpected(size.error());
                tree.files.push_back(CoreFile{path, *size});
            } else {
                // Anything that is neither a directory nor a regular file fails the listing, so it
                // cannot be carried into the core unnoticed.
                return std::unexpected(makeError(
                    strfmt("staged install holds a link: %s", path.c_str()), ErrorKind::Invalid));
            }
        }
    }
    std::sort(tree.files.begin(), tree.files.end(),
              [](const CoreFile& a, const CoreFile& b) { return a.path < b.path; });
    // Sorting makes the plan independent of the order in which the file system lists entries, and
    // puts a parent such as "bin" before "bin/x".
    std::sort(tree.directories.begin(), tree.directories.end());
    return tree;
}

// Turns the target into the key that find uses: with the staged files at "s/files",
// "s/files/bin\a.dll" is stored under the key of "bin/a.dll". A target that does not begin with
// the root, or has nothing below it, is ignored. A second digest for the same file replaces the
// first.
void StagedDigests::add(const std::string& target, const std::string& sha256) {
    if (target.size() <= root_.size() + 1 || !target.starts_with(root_)) return;
    std::string relative = target.substr(root_.size() + 1);
    std::replace(relative.begin(), relative.end(), '\\', '/');
    std::lock_guard lock(mu_);
    byKey_[windowsNameKey(relative)] = sha256;
}

// Returns a copy, so the result stays valid after the lock is released even when another thread
// adds or clears.
std::string StagedDigests::find(std::string_view relative) const {
    std::lock_guard lock(mu_);
    const auto it = byKey_.find(windowsNameKey(relative));
    return it == byKey_.end() ? std::string() : it->second;
}

void StagedDigests::clear() {
    std::lock_guard lock(mu_);
    byKey_.clear();
}

// Compares the new list with the one in the data directory to find the files to remove, and
// changes nothing on the disk. A staged file whose digest was not told keeps an empty one.
Result<StagedInstall> planStagedInstall(std::string_view dataDir,
                                        std::vector<std::pair<std::string, std::string>> markers,
                                        const StagedDigests* digests, const CoreFileList* release) {
    auto tree = listStagedFiles(dataDir);
    if (!tree) return std::unexpected(tree.error());
    if (digests) {
        for (CoreFile& f : tree->files) f.sha256 = digests->find(f.path);
    }
    StagedInstall install;
    install.markers = std::move(markers);
    install.moves = tree->files;
    install.directories = std::move(tree->directories);
    // With a partial update the comparison must use the release's whole list; against the staged
    // files alone, every unchanged file would count as dropped and be removed.
    const CoreFileList& listed = release ? *release : tree->files;
    // Without a readable previous list nothing is removed, since nobody can tell which files in
    // the core came from a release.
    if (const auto previous = readCoreFiles(dataDir)) {
        std::vector<std::string> kept;
        for (const CoreFile& f : listed) kept.push_back(toLowerAscii(f.path));
        std::sort(kept.begin(), kept.end());
        for (const CoreFile& f : *previous) {
            // If the old list has "Bin/A.dll" and the new one "bin/a.dll", both lower to the same
            // text and the file is kept; a plain comparison would delete the file just moved in.
            if (!std::binary_search(kept.begin(), kept.end(), toLowerAscii(f.path))) {
                install.removals.push_back(f.path);
            }
        }
    }
    install.record = listed;
    return install;
}

Status commitStaging(std::string_view dataDir, const StagedInstall& install,
                     const WriteStepFn& step) {
    // Either branch yields a temporary, which the reference keeps alive until the function
    // returns.
    const WriteStepFn& at = step ? step : WriteStepFn(noStep);
    const std::string root = stagedFilesDir(dataDir);
    // Every file's data is on the disk already, flushed by whoever wrote it (reopening it
    // here would fail for a file marked read-only); its name goes there before the record that
    // makes it count.
    for (const std::string& d : install.directories) (void)syncDirectory(joinPath({root, d}));
    (void)syncDirectory(root);
    // The point of no return: a failure up to here leaves an install that the next start discards.
    if (Status written = writeFileDurably(commitPath(dataDir), encodeRecord(install), 0644);
        !written) {
        return written;
    }
    at("commit");
    return {};
}

// Each stage tolerates having been done before: directories may exist, moved files are skipped,
// absent removals are passed over, and markers and list are simply written again. An error returns
// with the commit record still in place, so the next start tries again.
Status applyStaging(std::string_view dataDir, const WriteStepFn& step) {
    const WriteStepFn& at = step ? step : WriteStepFn(noStep);
    const auto text = readSmallFile(commitPath(dataDir), kRecordReadLimit);
    if (!text) return std::unexpected(makeError("no commit record of a staged install"));
    const auto install = decodeRecord(*text);
    if (!install) {
        return std::unexpected(
            makeError("the commit record of a staged install is damaged", ErrorKind::Invalid));
    }
    const std::string staged = stagedFilesDir(dataDir);
    const std::string core = joinPath({dataDir, kCoreDirName});
    for (const std::string& d : install->directories) {
        if (Status made = makeDirectories(joinPath({core, d})); !made) return made;
    }
    std::set<std::string> movedInto;  // directories synced once, after every move
    for (const CoreFile& f : install->moves) {
        // A staged file that is gone counts as moved, which is what lets a repeated run continue
        // where the last one stopped.
        const std::string from = joinPath({staged, f.path});
        // Moved already by an earlier, interrupted apply.
        if (!fileExists(from)) continue;
        const std::string to = joinPath({core, f.path});
        if (Status made = makeDirectories(pathDir(to)); !made) return made;
        // A set-aside target stays for the start-up cleanup.
        if (const auto moved = moveOverTarget(from, to); !moved) {
            return std::unexpected(moved.error());
        }
        // Two files in one directory add a single entry, so a directory with hundreds of files is
        // synced once.
        movedInto.insert(pathDir(to));
        at("move " + f.path);
    }
    // The moves on the disk before the markers and the list that describe them; a crash before
    // this leaves each file in the staging directory or in the core, and a repeated apply
    // moves what is left.
    for (const std::string& d : movedInto) {
        if (Status synced = syncDirectory(d); !synced) return synced;
    }
    // Runs after the moves and does not stop the install: a file that cannot be deleted stays in
    // the core, though the new list no longer names it.
    for (const std::string& r : install->removals) {
        const std::string path = joinPath({core, r});
        if (!fileExists(path)) continue;
        (void)removeFile(path);
        at("remove " + r);
    }
    for (const auto& [name, value] : install->markers) {
        if (Status written = writeFileDurably(joinPath({dataDir, name}), value, 0644); !written) {
            return written;
        }
        at("marker " + name);
    }
    // Written after the files it describes, so that inspectCore does not measure a half-moved core
    // against the new sizes.
    if (install->record) {
        std::string list(kCoreFilesFormat);
        list += '\n';
        for (const CoreFile& f : *install->record) list += fileLine(f) + "\n";
        if (Status written = writeFileDurably(coreFilesPath(dataDir), list, 0644); !written) {
            return written;
        }
        at("record");
    }
    // The record goes first, so that a crash here leaves nothing that looks committed.
    if (Status removed = removeFile(commitPath(dataDir)); !removed) return removed;
    (void)syncDirectory(stagingDir(dataDir));
    at("uncommit");
    (void)removeTree(stagingDir(dataDir));
    // Success even when the directory could not be removed: without its record it is uncommitted,
    // and the next start or beginStaging clears it.
    return {};
}

// The presence of the commit record decides. A record that exists but does not decode is returned
// as an error, and the staging directory is then left as it is.
Status recoverInterruptedInstall(std::string_view dataDir) {
    const std::string dir = stagingDir(dataDir);
    if (!isDirectory(dir)) return {};
    if (fileExists(commitPath(dataDir))) return applyStaging(dataDir);
    return removeTree(dir);
}

// One unreadable line voids the whole list. Callers treat that like a missing one:
// planStagedInstall removes nothing and inspectCore answers Unknown.
std::optional<CoreFileList> readCoreFiles(std::string_view dataDir) {
    const auto text = readSmallFile(coreFilesPath(dataDir), kRecordReadLimit);
    if (!text) return std::nullopt;
    const auto lines = splitLines(*text);
    if (lines.empty() ||
        (lines.front() != kCoreFilesFormat && lines.front() != kCoreFilesFormatV1)) {
        return std::nullopt;
    }
    const bool withDigest = lines.front() == kCoreFilesFormat;
    CoreFileList files;
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].empty()) continue;
        const auto f = parseFileLine(lines[i], withDigest);
        if (!f) return std::nullopt;
        files.push_back(*f);
    }
    return files;
}

// Compares sizes only and does not read contents, so a change that keeps the size goes unnoticed,
// as do files that the list does not name.
CoreCondition inspectCore(std::string_view dataDir) {
    const auto files = readCoreFiles(dataDir);
    if (!files) return CoreCondition::Unknown;
    const std::string core = joinPath({dataDir, kCoreDirName});
    for (const CoreFile& f : *files) {
        const auto size = fileSize(joinPath({core, f.path}));
        if (!size || *size != f.size) return CoreCondition::Damaged;
    }
    return CoreCondition::Intact;
}

}  // namespace kestrova

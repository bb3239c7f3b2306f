/*
 * Follows the self-update through its stages: reading the manifest, checking and fetching the
 * published build, swapping it in, undoing the swap and clearing away old builds. The fixture
 * tests call publish to put a build and its manifest on a local server, then run
 * replaceRunningBuild on exe_, a small file playing the running executable. Success returns the
 * path where the previous build was set aside, and startSwappedBuild needs that path to restore
 * it. A refusal returns nothing and must leave the executable and its directory as they were. Rows
 * of a table share one fixture, so request counts are compared as differences.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "install/self_update.h"

namespace kestrova {
namespace {

// Used only as text: the parser has to hand it back unchanged, including the trailing equals sign,
// without judging whether it is a usable digest.
constexpr const char* kB64 =
    "Zm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmE=";

TEST(SelfUpdateManifestTest, LineRules) {
    // size and sha512 are the expected results. A missing or unreadable value comes out as 0 or as
    // an empty string, not as an error, and the update code later treats those defaults as a
    // reason to do nothing.
    struct Row {
        const char* what;
        std::string text;
        std::int64_t size;
        std::string sha512;
    };
    // The filler uses up the whole read limit, so the "size: 42" line placed after it lies beyond
    // what is parsed and the size stays 0.
    const std::string filler(kManifestReadLimit, '#');
    // Zero and empty values do not end the search for a key, but a negative number does: sizes 0,
    // 7, 8 give 7, while -5, 6 give -5. Indentation before a key is allowed. The colon must follow
    // the key directly, so "size 6" and "sizes: 7" both leave the size at 0.
    const Row rows[] = {
        {"plain", std::string("version: 4.7.2\nsize: 1234\nsha512: ") + kB64 + "\n", 1234, kB64},
        {"CRLF and indented list entries",
         std::string("version: 4.7.2\r\nfiles:\r\n  - url: kestrova.exe\r\n    sha512: ") + kB64 +
             "\r\n    size: 99\r\n",
         99, kB64},
        {"first non-zero size and first non-empty digest win",
         "size: 0\nsha512:\nsize: 7\nsha512: first\nsize: 8\nsha512: second\n", 7, "first"},
        {"quoted size stays 0", "size: '1234'\nsha512: x\n", 0, "x"},
        {"text after the number is ignored", "size: 1234 bytes\n", 1234, ""},
        {"sign accepted", "size: +12\n", 12, ""},
        {"negative size is read as such", "size: -5\nsize: 6\n", -5, ""},
        {"no size line", "sha512: x\n", 0, "x"},
        {"hex digest taken as text", "sha512: abcdef0123\n", 0, "abcdef0123"},
        {"keys are lower case with their colon", "Size: 5\nSHA512: y\nsize 6\nsizes: 7\n", 0, ""},
        {"overflow is not a number", "size: 99999999999999999999\n", 0, ""},
        {"size line after 16 KiB", filler + "\nsize: 42\n", 0, ""},
        {"no final line end", "size: 5", 5, ""},
    };
    for (const Row& r : rows) {
        const SelfUpdateManifest m = parseSelfUpdateManifest(r.text);
        EXPECT_EQ(m.size, r.size) << r.what;
        EXPECT_EQ(m.sha512, r.sha512) << r.what;
    }
}

}  // namespace
}  // namespace kestrova

// The self-update up to the swap, against the distribution test server, on a stand-in for the
// running executable.
#include <algorithm>
#include <cstdint>
#include <filesystem>

#include "base/files.h"
#include "link_support.h"
#include "self_update_support.h"
#include "update/release_signature.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

using test::sha512Base64;
using SelfUpdateTest = test::SelfUpdateFixture;

// The one published build here that passes every check: its length and digest match the manifest,
// and it answers with the version the manifest names. Changing one of these alone turns the swap
// into a refusal.
TEST_F(SelfUpdateTest, SwapsInAVerifiedBuild) {
    const std::string build = test::buildAnswering("4.7.2");
    publish(build, "version: 4.7.2\r\nfiles:\r\n  - url: kestrova.exe\r\n    sha512: " +
                       sha512Base64(build) + "\r\n    size: " + std::to_string(build.size()) +
                       "\r\n");
    const auto previous = replaceRunningBuild(exe_, dataDir_, nullptr, options_);
    ASSERT_TRUE(previous);
    // Comparing inside EXPECT_TRUE keeps the contents of a whole executable out of the failure
    // message, which EXPECT_EQ would print.
    EXPECT_TRUE(test::readFile(exe_) == build);
    const auto names = exeDirEntries();
    // Must stop the test on a mismatch, because names[1] is read next. The index also relies on
    // the plain name being listed before the longer one with the suffix.
    ASSERT_EQ(names.size(), 2u) << testing::PrintToString(names);
    EXPECT_TRUE(names[1].starts_with("kestrova.exe.old_")) << names[1];
    EXPECT_EQ(joinPath({pathDir(exe_), names[1]}), *previous);
    EXPECT_EQ(test::readFile(*previous), "old build");
    EXPECT_TRUE(test::readFile(joinPath({dataDir_, "kestrova.exe"})) == build)
        << "the installed copy is refreshed";
    // The two requests carry no header of the program's own.
    for (const auto& r : test::serverRequests(*net_, name_ + "/dist/launcher/")) {
        EXPECT_NE(r.header("User-Agent"), "Kestrova-Bootstrapper/2.0 (windows; 386)");
    }
}

TEST_F(SelfUpdateTest, NoUpdateCases) {
    // This text has 26 bytes and "old build" has 9. A manifest size of 9 therefore means no
    // update, even though the digest belongs to different content. A size of 27 passes that
    // comparison, so the file is fetched once and then refused because only 26 bytes arrive.
    const std::string build = "new build, a little longer";
    struct Row {
        const char* what;
        std::string manifest;
        bool downloads;
    };
    // A SHA-512 digest has 64 bytes, which is 88 Base64 characters with padding. The first 84
    // characters are 21 full groups of four and decode to 63 bytes, while 128 letters 'a' decode
    // to 96. Both use only valid Base64 characters, so the decoded length has to be checked as
    // well.
    const Row rows[] = {
        {"size equal to the running file", "size: 9\nsha512: " + sha512Base64(build) + "\n", false},
        {"no size", "sha512: " + sha512Base64(build) + "\n", false},
        {"size 0", "size: 0\nsha512: x\n", false},
        {"no digest", "size: 26\n", false},
        // A value that is no SHA-512 in Base64 counts as no digest: nothing is fetched for it.
        {"hex digest", "size: 26\nsha512: " + std::string(128, 'a') + "\n", false},
        {"a digest one byte short", "size: 26\nsha512: " + sha512Base64(build).substr(0, 84) + "\n",
         false},
        {"size differs from the download", "size: 27\nsha512: " + sha512Base64(build) + "\n", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        publish(build, row.manifest);
        // The count keeps growing from row to row, so only the difference belongs to this one. It
        // separates a refusal based on the manifest alone, with 0 requests, from one made after
        // the download, with 1.
        const size_t before = buildRequests();
        EXPECT_FALSE(replaceRunningBuild(exe_, dataDir_, nullptr, options_));
        EXPECT_EQ(buildRequests() - before, row.downloads ? 1u : 0u);
        EXPECT_EQ(test::readFile(exe_), "old build");
        EXPECT_EQ(exeDirEntries(), std::vector<std::string>{"kestrova.exe"}) << "no .new is left";
    }
    // An unreachable manifest: the running build stays.
    options_.baseUrl = net_->http("/_f/status=404/" + name_);
    EXPECT_FALSE(replaceRunningBuild(exe_, dataDir_, nullptr, options_));
}

// The manifest's size bounds the download: an answer that announces more is not read, and a
// body without a length is cut off at the size, however much the server would send.
TEST_F(SelfUpdateTest, TheManifestSizeBoundsTheDownload) {
    // At 32 MiB the body is far larger than the declared 1000 bytes, so a client that ignored the
    // limit would show up clearly in the byte total below.
    std::string endless(32 * 1048576, 'x');
    for (const char* faults : {"", "nolength=1"}) {
        SCOPED_TRACE(faults);
        // The digest is that of the first 1000 bytes, so a body cut off at the declared size would
        // still match it. The digest check alone therefore cannot account for the refusal.
        publish(endless, "size: 1000\nsha512: " + sha512Base64(endless.substr(0, 1000)) + "\n");
        SelfUpdateOptions options = options_;
        if (*faults) options.baseUrl = net_->http(std::string("/_f/") + faults + "/" + name_);
        EXPECT_FALSE(replaceRunningBuild(exe_, dataDir_, nullptr, options));
        EXPECT_EQ(test::readFile(exe_), "old build");
        EXPECT_EQ(exeDirEntries(), std::vector<std::string>{"kestrova.exe"}) << "no .new is left";
    }
    // Adds up what the server sent for both passes. The limit of 16 MiB is half of one body: it
    // leaves room for data already buffered on the way when the client stops, yet a single full
    // download would exceed it.
    long long sent = 0;
    for (const auto& r : test::serverRequests(*net_, name_ + "/dist/launcher/kestrova.exe")) {
        sent += r.sent;
    }
    EXPECT_LT(sent, 16 * 1048576) << "the client stopped reading";
}

#include "fixtures/signing/vectors.inc"

// With release keys, the manifest's signature decides before anything is downloaded. The
// signed test build is no program, so the version query refuses it once downloaded; the swap
// of a signed build is the signed scenario's (tests/e2e/scenario_signed.sh).
TEST_F(SelfUpdateTest, SignedManifest) {
    // The fixture's signature belongs to exactly this text. Changing a line, the order or a line
    // end here makes the signed rows fail, just as the extra version line does in the "another
    // version" row.
    const std::string manifest =
        std::string("version: 4.8.0\npath: kestrova.exe\nsha512: ") + kSignedBuildSha512 +
        "\nsize: " + std::to_string(std::string(kSignedBuild).size()) + "\n";
    const std::string signature = std::string("signature: ") + kSignedBuildManifestSignature + "\n";
    const ReleaseKeys key1 = parseReleaseKeys(kTestKey1);
    const ReleaseKeys key2 = parseReleaseKeys(kTestKey2);
    struct Row {
        const char* what;
        std::string manifest;
        const ReleaseKeys* keys;
        bool downloads;
        const char* ownVersion = nullptr;  // the running build's (4.7.1 unless given)
    };
    // Versions compare by number, part by part: 4.8.0 is older than 4.10.0, although as plain text
    // it would sort after it. A release counts as newer than its own pre-release, so 4.8.0 may
    // replace 4.8.0-rc.1. An equal version is refused too. This ordering applies only when keys
    // are present, as the last row shows.
    const Row rows[] = {
        {"unsigned, no keys", manifest, nullptr, true},
        {"unsigned, keys", manifest, &key1, false},
        {"signed by another key", manifest + signature, &key2, false},
        {"signed, another version", "version: 4.8.1\n" + manifest + signature, &key1, false},
        {"signed", manifest + signature, &key1, true},
        // A signed manifest of the past must not take a newer build back.
        {"signed, the running version", manifest + signature, &key1, false, "4.8.0"},
        {"signed, older than the running build", manifest + signature, &key1, false, "4.10.0"},
        {"signed, newer than a pre-release", manifest + signature, &key1, true, "4.8.0-rc.1"},
        {"without keys the version does not matter", manifest, nullptr, true, "9.0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        test::writeFile(exe_, "old build");
        publish(kSignedBuild, row.manifest);
        SelfUpdateOptions options = options_;
        ReleaseKeys none;
        // Rows without keys get an empty key set, not a null pointer. With an empty set the
        // signature is not demanded, and "none" must live until the call below has returned.
        options.keys = row.keys ? row.keys : &none;
        options.ownVersion = row.ownVersion;
        const size_t before = buildRequests();
        // Only one stdout capture can be active at a time in GoogleTest, so it must be ended
        // before the next row starts another. An ASSERT between the two calls could leave the
        // function with the capture still on.
        testing::internal::CaptureStdout();
        EXPECT_FALSE(replaceRunningBuild(exe_, dataDir_, nullptr, options));
        const std::string out = testing::internal::GetCapturedStdout();
        // The call returns nothing for every row, so this count is what tells an accepted manifest
        // from a rejected one. The console message checked below confirms that an accepted one got
        // as far as starting the build.
        EXPECT_EQ(buildRequests() - before, row.downloads ? 1u : 0u);
        EXPECT_EQ(test::readFile(exe_), "old build");
        EXPECT_EQ(exeDirEntries(), std::vector<std::string>{"kestrova.exe"});
        if (row.downloads) {
            EXPECT_NE(out.find("новая сборка не запускается"), std::string::npos) << out;
        }
    }
}

TEST(SelfUpdateVersionLineTest, OnlyTheExactVersionCounts) {
    // The first line must begin with the product name, "v", the exact version and " (built ", and
    // must have a closing bracket. For 4.7.20 the text matches up to "4.7.2", but then a 0 comes
    // where the space is due. What stands between the brackets is free, even empty, and later
    // lines are ignored.
    const std::pair<const char*, bool> cases[] = {
        {"Kestrova Bootstrapper v4.7.2 (built 2026-12-04T16:13:29Z)\n", true},
        {"Kestrova Bootstrapper v4.7.2 (built 2026-12-04T16:13:29Z)\r\n", true},
        {"Kestrova Bootstrapper v4.7.2 (built 2026-12-04T16:13:29Z)", true},
        {"Kestrova Bootstrapper v4.7.2 (built x)\nmore\n", true},
        {"Kestrova Bootstrapper v4.7.20 (built 2026-12-04T16:13:29Z)\n", false},
        {"Kestrova Bootstrapper v4.7.1 (built 2026-12-04T16:13:29Z)\n", false},
        {"Kestrova Bootstrapper v4.7.2-rc.1 (built 2026-12-04T16:13:29Z)\n", false},
        {"Kestrova Bootstrapper v4.7.2 (built )\n", true},
        {"Kestrova Bootstrapper v4.7.2 (built 2026\n", false},
        {"Kestrova Bootstrapper v4.7.2\n", false},
        {" Kestrova Bootstrapper v4.7.2 (built x)\n", false},
        {"\nKestrova Bootstrapper v4.7.2 (built x)\n", false},
        {"kestrova bootstrapper v4.7.2 (built x)\n", false},
        {"", false},
    };
    for (const auto& [output, matches] : cases) {
        EXPECT_EQ(isVersionLineOf(output, "4.7.2"), matches) << output;
    }
    // An empty expected version matches nothing, even when the output has an equally empty place
    // for it. Otherwise a manifest without a version could accept a build that reports none.
    EXPECT_FALSE(isVersionLineOf("Kestrova Bootstrapper v (built x)\n", ""));
}

// A published build that cannot run, or says it is another version, is never swapped in: the
// player's build stays, nothing is left beside it, and one console line says why. The caller
// then goes on with the run.
TEST_F(SelfUpdateTest, ABuildThatDoesNotAnswerItsVersionIsNotSwappedIn) {
    std::string random(70'000, '\0');
    // The fixed start value makes the bytes the same in each run, so a failure can be repeated. It
    // must not be 0, because shifting and xoring 0 gives 0 forever.
    std::uint32_t x = 2463534242u;
    for (char& c : random) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    // "says" is a piece of the expected console message. It shows that the build was refused for
    // the intended reason and not by an earlier check.
    struct Row {
        const char* what;
        std::string build;
        std::string version;  // in latest.yml
        const char* says;
    };
    const Row rows[] = {
        {"random bytes with their own digest", random, "4.7.2", "новая сборка не запускается"},
        {"a build of another version", test::buildAnswering("4.7.9"), "4.7.2",
         "новая сборка ответила «Kestrova Bootstrapper v4.7.9"},
        {"a version that only begins the same", test::buildAnswering("4.7.20"), "4.7.2",
         "вместо версии 4.7.2"},
        {"no version in latest.yml", test::buildAnswering("4.7.2"), "", "не называет версию"},
        {"a build that never answers", test::buildAnswering("hang"), "4.7.2",
         "новая сборка не запускается"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::string manifest = test::manifestFor(row.build, row.version);
        // Removes everything up to and including the first line end, so the version line is absent
        // rather than present with an empty value. This relies on manifestFor writing that line
        // first.
        if (row.version.empty()) manifest = manifest.substr(manifest.find('\n') + 1);
        publish(row.build, manifest);
        SelfUpdateOptions options = options_;
        // Bounds the wait for the build that hangs. The builds that do answer have to start and
        // print within the same 2 seconds, or they would fail with the wrong message.
        options.answerDeadline = std::chrono::seconds(2);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(replaceRunningBuild(exe_, dataDir_, nullptr, options));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(test::readFile(exe_), "old build");
        EXPECT_EQ(exeDirEntries(), std::vector<std::string>{"kestrova.exe"})
            << "the new file is removed, nothing is set aside";
        // The copy in the data directory is written only for a build that was swapped in, so a
        // refused one must not appear there either.
        EXPECT_FALSE(fileExists(joinPath({dataDir_, "kestrova.exe"})));
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
        EXPECT_TRUE(out.starts_with("Примечание: обновление загрузчика пропущено (")) << out;
        EXPECT_NE(out.find(row.says), std::string::npos) << out;
    }
}

// The swapped-in build that then cannot be started: the previous one goes back in its place
// and into the data directory, and the run goes on with it.
TEST_F(SelfUpdateTest, ANewBuildThatCannotStartIsTakenBack) {
    const std::string build = test::buildAnswering("4.7.2");
    publish(build, test::manifestFor(build, "4.7.2"));
    const auto previous = replaceRunningBuild(exe_, dataDir_, nullptr, options_);
    ASSERT_TRUE(previous);
    const std::string installed = joinPath({dataDir_, "kestrova.exe"});
    ASSERT_TRUE(test::readFile(installed) == build);
    std::vector<std::string> started;
    // Takes the place of the real process start: it notes the program and its arguments, then
    // reports failure, so the way back can be tested without launching anything.
    const auto refuse = [&](std::string_view program,
                            const std::vector<std::string>& args) -> Status {
        started.push_back(std::string(program) + " " + testing::PrintToString(args));
        return std::unexpected(makeError("запуск запрещён"));
    };
    testing::internal::CaptureStdout();
    EXPECT_FALSE(startSwappedBuild(exe_, *previous, dataDir_, {"a", "b c"}, refuse));
    const std::string out = testing::internal::GetCapturedStdout();
    // Exactly one attempt is expected, with no retry. Printing the argument list keeps its
    // boundaries visible, so "b c" split into two arguments would be noticed.
    EXPECT_EQ(started,
              std::vector<std::string>{
                  exe_ + " " + testing::PrintToString(std::vector<std::string>{"a", "b c"})});
    EXPECT_EQ(test::readFile(exe_), "old build");
    // The set-aside file is gone as well: it has become the executable again, and no second copy
    // remains beside it.
    EXPECT_EQ(exeDirEntries(), std::vector<std::string>{"kestrova.exe"});
    EXPECT_EQ(test::readFile(installed), "old build");
    EXPECT_NE(out.find("запуск запрещён"), std::string::npos) << out;
    EXPECT_NE(out.find("прежняя сборка возвращена"), std::string::npos) << out;

    // A start that succeeds changes nothing more.
    test::writeFile(exe_, "started build");
    // The path given for the previous build does not exist, so an attempt to restore it after a
    // successful start could not pass unnoticed.
    EXPECT_TRUE(startSwappedBuild(
        exe_, tmp_.join("unused"), dataDir_, {},
        [](std::string_view, const std::vector<std::string>&) { return Status{}; }));
    EXPECT_EQ(test::readFile(exe_), "started build");
}

// Builds that earlier self-updates set aside beside the executable, and only those, go at
// start.
TEST(SelfUpdateLeftoversTest, SetAsideBuildsBesideTheExecutableAreRemoved) {
    test::TempDir tmp;
    // The Cyrillic directory name makes the clean-up work on a path outside ASCII.
    const std::string exe = tmp.join("Игры/kestrova.exe");
    fs::create_directories(fsPath(pathDir(exe)));
    // The flag says whether the file is kept. Only "kestrova.exe.old_" followed by at least one
    // digit and nothing else is removed: "old_7" goes, while "old_", "old_12a" and "old_1.bak"
    // stay.
    const std::pair<const char*, bool> files[] = {
        {"kestrova.exe", true},         {"kestrova.exe.old_1796400809123456789", false},
        {"kestrova.exe.old_7", false},  {"kestrova.exe.old_", true},
        {"kestrova.exe.old_12a", true}, {"kestrova.exe.old_1.bak", true},
        {"KESTROVA.EXE.old_5x", true},  {"other.exe.old_5", true},
        {"kestrova.exe.new", true},     {"notes.old_1", true},
    };
    for (const auto& [name, kept] : files) test::writeFile(joinPath({pathDir(exe), name}), "x");
    // This name fits the pattern, but it belongs to a directory, which the clean-up has to leave
    // alone.
    fs::create_directories(fsPath(joinPath({pathDir(exe), "kestrova.exe.old_9"})));
    removeSetAsideBuilds(exe);
    for (const auto& [name, kept] : files) {
        EXPECT_EQ(fileExists(joinPath({pathDir(exe), name})), kept) << name;
    }
    EXPECT_TRUE(isDirectory(joinPath({pathDir(exe), "kestrova.exe.old_9"}))) << "not a file";
    // A directory that does not exist counts as nothing to clean. The call only has to return,
    // since an escaping exception would fail the test.
    removeSetAsideBuilds(tmp.join("missing/kestrova.exe"));
}

TEST_F(SelfUpdateTest, DataDirectoryReachedThroughALink) {
    // The data directory is a link to where the executable runs: the installed copy is the
    // running executable under another name, and must not be copied onto itself.
    const std::string linkedData = tmp_.join("linked-data");
    // Creating a link can be refused by the system or for lack of rights. The skip leaves the test
    // at once, so nothing below runs without the link.
    if (!test::makeSymlink(pathDir(exe_), linkedData, true)) GTEST_SKIP() << "no symbolic links";
    const std::string build = test::buildAnswering("4.7.2");
    publish(build, test::manifestFor(build, "4.7.2"));
    ASSERT_TRUE(replaceRunningBuild(exe_, linkedData, nullptr, options_));
    EXPECT_TRUE(test::readFile(exe_) == build) << "the new build is not emptied";
}

}  // namespace
}  // namespace kestrova

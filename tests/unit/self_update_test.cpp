#include <gtest/gtest.h>

#include <algorithm>

#include "install/self_update.h"

namespace kestrova {
namespace {

constexpr const char* kB64 =
    "Zm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmFyZm9vYmE=";

TEST(SelfUpdateManifestTest, LineRules) {
    struct Row {
        const char* what;
        std::string text;
        std::int64_t size;
        std::string sha512;
    };
    const std::string filler(kManifestReadLimit, '#');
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
#include <filesystem>

#include "link_support.h"
#include "self_update_support.h"
#include "update/release_signature.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

using test::sha512Base64;
using SelfUpdateTest = test::SelfUpdateFixture;

TEST_F(SelfUpdateTest, SwapsInAVerifiedBuild) {
    const std::string build = "new build, a little longer";
    publish(build, "version: 4.7.2\r\nfiles:\r\n  - url: kestrova.exe\r\n    sha512: " +
                       sha512Base64(build) + "\r\n    size: " + std::to_string(build.size()) +
                       "\r\n");
    ASSERT_TRUE(replaceRunningBuild(exe_, dataDir_, nullptr, options_));
    EXPECT_EQ(test::readFile(exe_), build);
    const auto names = exeDirEntries();
    ASSERT_EQ(names.size(), 2u) << testing::PrintToString(names);
    EXPECT_TRUE(names[1].starts_with("kestrova.exe.old_")) << names[1];
    EXPECT_EQ(test::readFile(joinPath({pathDir(exe_), names[1]})), "old build");
    EXPECT_EQ(test::readFile(joinPath({dataDir_, "kestrova.exe"})), build)
        << "the installed copy is refreshed";
    // The two requests carry no header of the program's own.
    for (const auto& r : test::serverRequests(*net_, name_ + "/dist/launcher/")) {
        EXPECT_NE(r.header("User-Agent"), "Kestrova-Bootstrapper/2.0 (windows; 386)");
    }
}

TEST_F(SelfUpdateTest, NoUpdateCases) {
    const std::string build = "new build, a little longer";
    struct Row {
        const char* what;
        std::string manifest;
        bool downloads;
    };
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
    std::string endless(32 * 1048576, 'x');
    for (const char* faults : {"", "nolength=1"}) {
        SCOPED_TRACE(faults);
        publish(endless, "size: 1000\nsha512: " + sha512Base64(endless.substr(0, 1000)) + "\n");
        SelfUpdateOptions options = options_;
        if (*faults) options.baseUrl = net_->http(std::string("/_f/") + faults + "/" + name_);
        EXPECT_FALSE(replaceRunningBuild(exe_, dataDir_, nullptr, options));
        EXPECT_EQ(test::readFile(exe_), "old build");
        EXPECT_EQ(exeDirEntries(), std::vector<std::string>{"kestrova.exe"}) << "no .new is left";
    }
    long long sent = 0;
    for (const auto& r : test::serverRequests(*net_, name_ + "/dist/launcher/kestrova.exe")) {
        sent += r.sent;
    }
    EXPECT_LT(sent, 16 * 1048576) << "the client stopped reading";
}

#include "fixtures/signing/vectors.inc"

// With release keys, the manifest's signature decides before anything is downloaded.
TEST_F(SelfUpdateTest, SignedManifest) {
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
        bool swaps;
        const char* ownVersion = nullptr;  // the running build's (4.7.1 unless given)
    };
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
        options.keys = row.keys ? row.keys : &none;
        options.ownVersion = row.ownVersion;
        const size_t before = buildRequests();
        EXPECT_EQ(replaceRunningBuild(exe_, dataDir_, nullptr, options), row.swaps);
        EXPECT_EQ(buildRequests() - before, row.swaps ? 1u : 0u);
        EXPECT_EQ(test::readFile(exe_), row.swaps ? kSignedBuild : "old build");
        for (const auto& name : exeDirEntries()) {
            if (name != "kestrova.exe") fs::remove(fsPath(joinPath({pathDir(exe_), name})));
        }
    }
}

TEST_F(SelfUpdateTest, DataDirectoryReachedThroughALink) {
    // The data directory is a link to where the executable runs: the installed copy is the
    // running executable under another name, and must not be copied onto itself.
    const std::string linkedData = tmp_.join("linked-data");
    if (!test::makeSymlink(pathDir(exe_), linkedData, true)) GTEST_SKIP() << "no symbolic links";
    const std::string build = "new build, a little longer";
    publish(build,
            "size: " + std::to_string(build.size()) + "\nsha512: " + sha512Base64(build) + "\n");
    ASSERT_TRUE(replaceRunningBuild(exe_, linkedData, nullptr, options_));
    EXPECT_EQ(test::readFile(exe_), build) << "the new build is not emptied";
}

}  // namespace
}  // namespace kestrova

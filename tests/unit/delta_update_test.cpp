// Updates that fetch only the members that changed, against the distribution test server: what
// is fetched, what is left alone, and every way back to the whole archive.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "base/path.h"
#include "install/core_index.h"
#include "install/delta_update.h"
#include "staged_release_support.h"
#include "test_support.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using test::Release;

// `n` bytes that do not compress, different for each `seed`.
std::string noise(size_t n, std::uint32_t seed) {
    std::string bytes(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

Release baseRelease() {
    Release r{"1.0",
              {{"kestrova.exe", "MZ launcher v1"}, {"resources/app.asar", noise(300'000, 1)}}};
    for (int i = 0; i < 12; ++i) {
        r.members.push_back({"data/part" + std::to_string(i) + ".bin", noise(200'000, 100 + i)});
    }
    r.members.push_back({"dropped.dll", "only in v1"});
    return r;
}

// v2: app.asar and one data file changed, one file added, one dropped; the rest as it was.
Release changedRelease() {
    Release r = baseRelease();
    r.version = "2.0";
    r.members[1].second = noise(300'000, 2);
    r.members[5].second = noise(200'000, 999);
    r.members.pop_back();
    r.members.push_back({"locales/new.pak", "new in v2"});
    return r;
}

class DeltaUpdateTest : public test::StagedReleaseTest {
  protected:
    void SetUp() override {
        StagedReleaseTest::SetUp();
        if (HasFatalFailure()) return;
        v1_ = baseRelease();
        v2_ = changedRelease();
    }
    // Body bytes the server sent for the release's archive (GET answers).
    long long archiveBytesSent(const UpdateResponse& info) const {
        long long sent = 0;
        for (const auto& r : archiveRequests(info))
            if (r.method == "GET") sent += r.sent;
        return sent;
    }
    // The served index of an answer, and another text served in its place (with its digest).
    std::string indexText(const UpdateResponse& info) const {
        return test::readFile(indexFile(info));
    }
    void serveIndex(UpdateResponse& info, const std::string& text) {
        test::writeFile(indexFile(info), text);
        info.LauncherIndexHash = sha256(text);
    }
    std::string indexFile(const UpdateResponse& info) const {
        return net_->file(info.LauncherIndexURL.substr(info.LauncherIndexURL.find(name_)));
    }
    // The requests for the archive itself (not its index).
    std::vector<test::RecordedRequest> archiveRequests(const UpdateResponse& info) const {
        std::vector<test::RecordedRequest> found;
        for (auto& r : test::serverRequests(*net_, archivePath(info))) {
            if (r.path.substr(0, r.path.find('?')).ends_with("/core.zip")) found.push_back(r);
        }
        return found;
    }
    std::string archivePath(const UpdateResponse& info) const {
        const std::string rel = info.LauncherURL.substr(info.LauncherURL.find(name_));
        return rel.substr(0, rel.find('?'));
    }
    Result<std::string> installWithOutput(const UpdateResponse& info, std::string& out) {
        LauncherOptions options;
        options.baseUrl = net_->http("/" + name_);
        options.releasePause = std::chrono::milliseconds(1);
        options.killSettle = std::chrono::milliseconds(1);
        testing::internal::CaptureStdout();
        auto r = ensureLauncherWith(dataDir_, info, options);
        out = testing::internal::GetCapturedStdout();
        return r;
    }
    Release v1_, v2_;
};

// An update fetches the records of the members that changed and nothing else, each request a
// single range; the files that did not change are not touched, the one the new release
// dropped is removed, and the core is then the new release exactly. A file damaged in place
// (same size, other bytes) counts as changed and is fetched too.
TEST_F(DeltaUpdateTest, OnlyTheChangedMembersAreFetched) {
    installV1(false, v1_);
    const std::string core = joinPath({dataDir_, "core"});
    // Untouched files keep their modification time.
    const std::string kept = joinPath({core, "data", "part0.bin"});
    fs::last_write_time(fsPath(kept), fs::file_time_type::clock::now() - std::chrono::hours(48));
    const auto old = fs::last_write_time(fsPath(kept));
    // Damaged in place: the list still says it is whole.
    const std::string damaged = joinPath({core, "data", "part7.bin"});
    test::writeFile(damaged, noise(200'000, 4242));

    const UpdateResponse v2 = deltaAnswer(v2_);
    std::string out;
    ASSERT_TRUE(installWithOutput(v2, out)) << out;
    EXPECT_EQ(whichRelease(v1_, v2_), "2.0") << out;
    EXPECT_EQ(fs::last_write_time(fsPath(kept)), old);
    EXPECT_EQ(out.find("Примечание"), std::string::npos) << out;
    EXPECT_NE(out.find("» Распаковка компонентов лаунчера...\n"), std::string::npos) << out;

    // Four members changed (app.asar, part3, part7 damaged, new.pak): about 700 KB of a 3 MB
    // archive, fetched in single ranges.
    const auto archiveSize =
        static_cast<long long>(fs::file_size(fsPath(net_->file(archivePath(v2)))));
    const long long sent = archiveBytesSent(v2);
    EXPECT_LT(sent, 300'000 + 200'000 + 200'000 + 64 * 1024 * 3 + 10'000) << out;
    EXPECT_GT(sent, 300'000 + 200'000 + 200'000);
    EXPECT_LT(sent * 3, archiveSize);
    for (const auto& r : archiveRequests(v2)) {
        if (r.method != "GET") continue;
        const std::string range = r.header("Range");
        EXPECT_TRUE(range.starts_with("bytes=")) << range;
        EXPECT_EQ(range.find(','), std::string::npos) << "a request for several ranges: " << range;
    }
}

// An answer that names no archive address means the default one, for the changed members as
// for the whole archive.
TEST_F(DeltaUpdateTest, AnAnswerWithoutTheArchiveAddressUsesTheDefaultOne) {
    installV1(false, v1_);
    UpdateResponse v2 = deltaAnswer(v2_);
    const std::string rel = name_ + "/dist/launcher/kestrova-core.zip";
    fs::create_directories(fsPath(net_->file(name_ + "/dist/launcher")));
    fs::copy_file(fsPath(net_->file(archivePath(v2))), fsPath(net_->file(rel)));
    v2.LauncherURL.clear();
    std::string out;
    ASSERT_TRUE(installWithOutput(v2, out)) << out;
    EXPECT_EQ(out.find("Примечание"), std::string::npos) << out;
    EXPECT_EQ(whichRelease(v1_, v2_), "2.0") << out;
    bool ranged = false;
    for (const auto& r : test::serverRequests(*net_, rel)) {
        if (r.method == "GET") ranged = ranged || !r.header("Range").empty();
    }
    EXPECT_TRUE(ranged) << "no span was asked of the default address";
}

// Each way the changed members cannot be fetched or trusted falls back to the whole archive,
// within the same run and once, with one line that says why; the core is then the new release.
TEST_F(DeltaUpdateTest, EveryFailureFallsBackToTheWholeArchiveOnce) {
    struct Row {
        const char* what;
        std::function<UpdateResponse()> answer;
        const char* why;  // words of the note
    };
    auto& t = *this;
    const auto edited = [&t](const std::string& from, const std::string& to) {
        return [&t, from, to] {
            UpdateResponse info = t.deltaAnswer(t.v2_);
            std::string text = t.indexText(info);
            const size_t at = text.find(from);
            EXPECT_NE(at, std::string::npos) << from;
            if (at != std::string::npos) text.replace(at, from.size(), to);
            t.serveIndex(info, text);
            return info;
        };
    };
    const Row rows[] = {
        {"the index does not match its digest",
         [&t] {
             UpdateResponse info = t.deltaAnswer(t.v2_);
             info.LauncherIndexHash = std::string(64, 'a');
             return info;
         },
         "контрольная сумма индекса"},
        {"an index that is not one", edited("kestrova-core-index-v1", "kestrova-core-index-v9"),
         "index line 1"},
        {"an index of another archive",
         [&t] {
             UpdateResponse info = t.deltaAnswer(t.v2_);
             const UpdateResponse other = t.deltaAnswer(t.v1_);
             info.LauncherIndexURL = other.LauncherIndexURL;
             info.LauncherIndexHash = other.LauncherIndexHash;
             return info;
         },
         "другой архив"},
        {"a member that climbs out", edited(" data/part5.bin", " ../part5.bin"),
         "zip slip security check failed"},
        {"a reserved name", edited(" data/part5.bin", " data/aux.bin"), "reserved"},
        {"records that overlap", edited("member 0 ", "member 30 "), "overlap"},
        {"a member digest the bytes do not match",
         [&t] {
             UpdateResponse info = t.deltaAnswer(t.v2_);
             std::string text = t.indexText(info);
             // app.asar's digest, the eleventh field of the line that ends in its name.
             const size_t line = text.rfind('\n', text.find(" resources/app.asar\n")) + 1;
             size_t at = line;
             for (int field = 0; field < 10; ++field) at = text.find(' ', at) + 1;
             text.replace(at, 64, std::string(64, 'b'));
             t.serveIndex(info, text);
             return info;
         },
         "не совпадает с индексом"},
        // A server that sends an endless index (the digest would refuse it, but only after
        // it was all written): cut off at the index's size bound.
        {"an index larger than any index",
         [&t] {
             UpdateResponse info = t.deltaAnswer(t.v2_);
             std::string text = t.indexText(info);
             text.resize(kCoreIndexMaxBytes + 1, '#');
             t.serveIndex(info, text);
             return info;
         },
         "больше допустимого размера файла (16777216 байт)"},
        {"a server that ignores ranges", [&t] { return t.deltaAnswer(t.v2_, "norange=1"); }, "206"},
        {"a range that breaks off for good",
         [&t] {
             // The first record asked for is app.asar's: its answer ends after its head.
             const UpdateResponse plain = t.deltaAnswer(t.v2_);
             const std::string text = t.indexText(plain);
             const size_t line = text.rfind('\n', text.find(" resources/app.asar\n")) + 1;
             const size_t offset = line + std::string("member ").size();
             const std::string start = text.substr(offset, text.find(' ', offset) - offset);
             return t.deltaAnswer(t.v2_, "failrange=" + start);
         },
         "core.zip"},
        {"more than half of the archive changed",
         [&t] {
             Release all = t.v2_;
             for (size_t i = 2; i < all.members.size(); ++i)
                 all.members[i].second = noise(all.members[i].second.size(), 7000 + i);
             return t.deltaAnswer(all);
         },
         "МБ архива"},
    };
    // v1 installed once; each row starts from a copy of that data directory.
    installV1(false, v1_);
    const std::string installed = tmp_.join("v1-installed");
    fs::copy(fsPath(dataDir_), fsPath(installed), fs::copy_options::recursive);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        fs::remove_all(fsPath(dataDir_));
        fs::copy(fsPath(installed), fsPath(dataDir_), fs::copy_options::recursive);
        const UpdateResponse update = r.answer();
        std::string out;
        const auto exe = installWithOutput(update, out);
        ASSERT_TRUE(exe) << exe.error().message << "\n" << out;
        const std::string note = "Примечание: обновление только изменённых файлов не удалось";
        const size_t at = out.find(note);
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.find(note, at + 1), std::string::npos) << "fell back twice:\n" << out;
        const std::string line = out.substr(at, out.find('\n', at) - at);
        EXPECT_NE(line.find(r.why), std::string::npos) << line;
        // The whole archive then: the core is the release the answer names, exactly.
        EXPECT_EQ(test::readFile(joinPath({dataDir_, "core_version.txt"})), "2.0");
        EXPECT_EQ(inspectCore(dataDir_), CoreCondition::Intact);
        EXPECT_FALSE(fs::exists(fsPath(stagingDir(dataDir_))));
    }
}

}  // namespace
}  // namespace kestrova

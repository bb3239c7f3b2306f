#pragma once
// Two releases of the launcher core served by the distribution test server, installed into a
// data directory, and which of them the core is afterwards: shared by the tests that stop an
// update part-way (a forked child on posix, a helper process on Windows).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive_writer.h"
#include "core_index_support.h"
#include "base/path.h"
#include "base/platform.h"
#include "files/sha.h"
#include "install/launcher.h"
#include "install/staged_install.h"
#include "net_support.h"
#include "test_support.h"

namespace kestrova::test {

struct Release {
    std::string version;
    Members members;  // the second one is resources/app.asar
};

inline const Release kV1{"1.0",
                         {{"kestrova.exe", "MZ launcher v1"},
                          {"resources/app.asar", "asar v1"},
                          {"locales/ru.pak", "ru v1"},
                          {"dropped.dll", "only in v1"},
                          {"same.dat", "unchanged"}}};
inline const Release kV2{"2.0",
                         {{"kestrova.exe", "MZ launcher v2, longer"},
                          {"resources/app.asar", "asar v2!"},
                          {"locales/ru.pak", "ru v2"},
                          {"locales/en.pak", "en, new in v2"},
                          {"same.dat", "unchanged"}}};

// Every way the tests' archives mark their members read-only.
struct ReadOnlyArchive {
    const char* what;
    bool tarGz;
    MemberPerms perms;
};
inline constexpr ReadOnlyArchive kReadOnlyArchives[] = {
    {"zip, Unix mode 0444", false, MemberPerms::UnixReadOnly},
    {"zip, DOS read-only attribute", false, MemberPerms::DosReadOnly},
    {"tar.gz, mode 0444", true, MemberPerms::UnixReadOnly},
};

class StagedReleaseTest : public NetTest {
  protected:
    void SetUp() override {
        NetTest::SetUp();
        if (HasFatalFailure()) return;
        dataDir_ = tmp_.join("data");
    }
    std::string sha256(const std::string& content) {
        const std::string p = tmp_.join("hash-input");
        writeFile(p, content);
        return *calculateSHA256(p);
    }
    // The update check's answer for `r`, its archive and app.asar served.
    // The archive through the server's fault switches when `faults` is given.
    UpdateResponse answer(const Release& r, bool tarGz, MemberPerms perms = MemberPerms::Writable,
                          const std::string& faults = "") {
        const std::string archive = tarGz ? makeTarGz(r.members, perms) : makeZip(r.members, perms);
        UpdateResponse info;
        info.LauncherVersion = r.version;
        info.LauncherURL =
            serveFile(r.version + (tarGz ? "/core.tar.gz" : "/core.zip"), archive, faults);
        info.LauncherHash = sha256(archive);
        const std::string asar = r.members[1].second;
        info.AsarURL = serveFile(r.version + "/app.asar", asar);
        info.AsarHash = sha256(asar);
        info.AsarSize = static_cast<std::int64_t>(asar.size());
        return info;
    }
    // The answer for `r` in zip form with a member index beside the archive, as the publisher
    // writes it; the archive through the server's fault switches when `faults` is given.
    UpdateResponse deltaAnswer(const Release& r, const std::string& faults = "") {
        UpdateResponse info = answer(r, false, MemberPerms::Writable, faults);
        const std::string zip = tmp_.join("index-source.zip");
        writeFile(zip, makeZip(r.members));
        const auto index = coreIndexOfZip(zip);
        EXPECT_TRUE(index) << (index ? "" : index.error().message);
        if (!index) return info;
        const std::string text = formatCoreIndex(*index);
        info.LauncherIndexURL = serveFile(r.version + "/core.zip.index", text);
        info.LauncherIndexHash = sha256(text);
        return info;
    }
    // The answer of `base` with app.asar replaced by `asar`: the fast path's update.
    UpdateResponse patchedAsar(UpdateResponse base, const std::string& asar) {
        base.AsarURL = serveFile("fast/app.asar", asar);
        base.AsarHash = sha256(asar);
        base.AsarSize = static_cast<std::int64_t>(asar.size());
        return base;
    }
    Result<std::string> install(const UpdateResponse& info, const WriteStepFn& step = {}) {
        LauncherOptions options;
        options.baseUrl = net_->http("/" + name_);
        options.releasePause = std::chrono::milliseconds(1);
        options.killSettle = std::chrono::milliseconds(1);
        options.writeStep = step;
        testing::internal::CaptureStdout();
        auto r = ensureLauncherWith(dataDir_, info, options);
        (void)testing::internal::GetCapturedStdout();
        return r;
    }
    // The files of the core, by path relative to it.
    std::map<std::string, std::string> coreFiles() const {
        std::map<std::string, std::string> files;
        const std::filesystem::path core = fsPath(joinPath({dataDir_, "core"}));
        if (!std::filesystem::exists(core)) return files;
        for (const auto& e : std::filesystem::recursive_directory_iterator(core)) {
            if (!e.is_regular_file()) continue;
            // With "/" between elements, as the releases name their files on every platform.
            std::string rel = fromFsPath(std::filesystem::relative(e.path(), core));
            std::replace(rel.begin(), rel.end(), '\\', '/');
            files[rel] = readFile(fromFsPath(e.path()));
        }
        return files;
    }
    static std::map<std::string, std::string> expected(const Release& r) {
        std::map<std::string, std::string> files(r.members.begin(), r.members.end());
        files["user-settings.json"] = "the player's own";  // no release installed it
        return files;
    }
    // The names of the core's files for which `pick` (given a file's path) holds.
    template <typename Pick>
    std::vector<std::string> coreFileNamesWhere(const Pick& pick) const {
        std::vector<std::string> names;
        const std::filesystem::path core = fsPath(joinPath({dataDir_, "core"}));
        for (const auto& e : std::filesystem::recursive_directory_iterator(core)) {
            if (e.is_regular_file() && pick(fromFsPath(e.path()))) {
                names.push_back(fromFsPath(e.path().filename()));
            }
        }
        return names;
    }
    // Which release the core is exactly, with markers and list to match; "" for neither.
    std::string whichRelease(const Release& v1 = kV1, const Release& v2 = kV2) const {
        const auto files = coreFiles();
        const std::string version = readFile(joinPath({dataDir_, "core_version.txt"}));
        for (const Release* r : {&v1, &v2}) {
            if (files == expected(*r) && version == r->version &&
                inspectCore(dataDir_) == CoreCondition::Intact) {
                return r->version;
            }
        }
        return "";
    }
    // For the fast path: "old" for v1 as installed, "new" for `patched`, "" for neither.
    std::string whichAsar(const Release& patched) const {
        if (inspectCore(dataDir_) != CoreCondition::Intact) return "";
        const auto files = coreFiles();
        if (files == expected(kV1)) return "old";
        return files == expected(patched) ? "new" : "";
    }
    // A fresh data directory with `v1` installed and a file of the player's in the core.
    void installV1(bool tarGz, const Release& v1 = kV1) {
        std::filesystem::remove_all(fsPath(dataDir_));
        std::filesystem::create_directories(fsPath(dataDir_));
        ASSERT_TRUE(install(answer(v1, tarGz)));
        writeFile(joinPath({dataDir_, "core", "user-settings.json"}), "the player's own");
        ASSERT_EQ(whichRelease(v1, v1), v1.version);
    }

    TempDir tmp_;
    std::string dataDir_;
};

}  // namespace kestrova::test

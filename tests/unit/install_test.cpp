// The launcher core installation and the fast ASAR update against the distribution test
// server on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <thread>

#include "archive_writer.h"
#include "base/path.h"
#include "base/platform.h"
#include "files/sha.h"
#include "install/launcher.h"
#include "install/release_guard.h"
#include "install/staged_install.h"
#include "install/streaming_install.h"
#include "process/cmd.h"
#include "update/release_signature.h"
#include "net_support.h"
#include "process_support.h"
#include "test_support.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

const test::Members kCore = {{"kestrova.exe", "MZ launcher v1"},
                             {"resources/app.asar", "asar v1"},
                             {"locales/ru.pak", "ru"}};

std::string sha256Of(const std::string& content, const test::TempDir& tmp) {
    const std::string p = tmp.join("hash-input");
    test::writeFile(p, content);
    return *calculateSHA256(p);
}

class InstallTest : public test::NetTest {
  protected:
    void SetUp() override {
        NetTest::SetUp();
        if (HasFatalFailure()) return;
        dataDir_ = tmp_.join("data");
        fs::create_directories(fsPath(dataDir_));
        paths_ = launcherPaths(dataDir_);
        options_.baseUrl = net_->http("/" + name_);
        options_.releasePause = std::chrono::milliseconds(10);
        options_.killSettle = std::chrono::milliseconds(1);
    }
    // GET requests the server saw for this test's file (HEAD probes not counted).
    size_t requestsFor(const std::string& needle) const {
        size_t n = 0;
        for (const auto& r : test::serverRequests(*net_, name_ + "/" + needle))
            n += r.method == "GET";
        return n;
    }
    Result<std::string> install(const UpdateResponse& info, std::string* out = nullptr) {
        testing::internal::CaptureStdout();
        auto r = ensureLauncherWith(dataDir_, info, options_);
        const std::string text = testing::internal::GetCapturedStdout();
        if (out) *out = text;
        return r;
    }
    bool exists(const std::string& p) const { return fs::exists(fsPath(p)); }

    test::TempDir tmp_;
    std::string dataDir_;
    LauncherPaths paths_;
    LauncherOptions options_;
};

TEST_F(InstallTest, OfflineWithoutCoreUsesTheDefaultZip) {
    serveFile("dist/launcher/kestrova-core.zip", test::makeZip(kCore));
    std::string out;
    const auto exe = install(UpdateResponse{}, &out);
    ASSERT_TRUE(exe) << exe.error().message;
    EXPECT_EQ(*exe, paths_.exe);
    EXPECT_EQ(test::readFile(paths_.exe), "MZ launcher v1");
    EXPECT_EQ(test::readFile(joinPath({dataDir_, "core", "locales", "ru.pak"})), "ru");
    EXPECT_NE(out.find("» Загрузка игрового клиента Kestrova...\n"), std::string::npos);
    EXPECT_NE(out.find("» Распаковка компонентов лаунчера...\n"), std::string::npos);
    EXPECT_FALSE(exists(joinPath({dataDir_, "core_download.zip"})));
    for (const auto& marker :
         {paths_.versionMarker, paths_.coreHashMarker, paths_.asarHashMarker}) {
        EXPECT_FALSE(exists(marker)) << "no field, no marker: " << marker;
    }
    // Current now: a second call downloads nothing.
    const size_t before = requestsFor("kestrova-core.zip");
    ASSERT_TRUE(install(UpdateResponse{}));
    EXPECT_EQ(requestsFor("kestrova-core.zip"), before);
}

// A launcher started while the archive downloads (after the first ending) is ended before
// anything of the core is replaced: its executable takes the new file in its place, nothing set
// aside.
TEST_F(InstallTest, ALauncherStartedDuringTheDownloadIsEndedBeforeTheCommit) {
    const std::string archive = test::makeZip(kCore);
    UpdateResponse info;
    // About three seconds for the whole archive.
    info.LauncherURL =
        serveFile("slow.zip", archive, "rate=" + std::to_string(archive.size() / 3 + 1));
    info.LauncherHash = sha256Of(archive, tmp_);
    auto installing = std::async(std::launch::async, [&] { return install(info); });
    bool downloading = false;
    for (int i = 0; i < 1000 && !downloading; ++i) {
        std::error_code ec;
        for (fs::directory_iterator it(fsPath(dataDir_), ec), end; !ec && it != end;
             it.increment(ec)) {
            if (it->path().filename().string().starts_with("core_download")) downloading = true;
        }
        if (!downloading) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(downloading) << "the download never began";
    ASSERT_TRUE(startDetached(test::installArgDump(paths_.coreDir, "kestrova.exe"), {"sleep"}));
    test::ArgDump launcher;
    ASSERT_TRUE(test::waitForArgDump(paths_.coreDir, launcher));
    const long pid = std::stol(launcher.fields["pid"]);

    const auto exe = installing.get();
    ASSERT_TRUE(exe) << exe.error().message;
    EXPECT_FALSE(test::processAlive(pid)) << "the launcher started during the download still runs";
    EXPECT_EQ(test::readFile(paths_.exe), "MZ launcher v1");
    for (const auto& e : fs::directory_iterator(fsPath(paths_.coreDir))) {
        EXPECT_EQ(e.path().filename().string().find("old_"), std::string::npos)
            << "set aside: " << e.path().filename().string();
    }
    test::endProcessForTest(pid);
}

// A build with release keys downloads only what a verified answer names (such an answer always
// has both hashes); the empty record of a refused answer, from an empty data directory, must
// not lead to the default address with no digest.
TEST_F(InstallTest, AKeyedBuildDownloadsNothingWithoutAVerifiedAnswer) {
    serveFile("dist/launcher/kestrova-core.zip",
              test::makeZip({{"kestrova.exe", "MZ attacker"}, {"resources/app.asar", "evil"}}));
    const ReleaseKeys keyed{.required = true};
    options_.keys = &keyed;
    const Error refused = makeError("подписи нет");
    UpdateResponse blank;
    blank.LauncherHash = " ";
    blank.AsarHash = " ";
    struct Row {
        const char* what;
        UpdateResponse info;
        const Error* why;
    };
    const Row rows[] = {
        {"no answer", UpdateResponse{}, &refused},
        {"no answer, no reason given", UpdateResponse{}, nullptr},
        {"blank hashes", blank, nullptr},
    };
    for (const Row& r : rows) {
        options_.answerError = r.why;
        const auto got = install(r.info);
        ASSERT_FALSE(got) << r.what;
        EXPECT_NE(got.error().message.find("не удалось получить подписанный выпуск"),
                  std::string::npos)
            << r.what << ": " << got.error().message;
        if (r.why) {
            EXPECT_NE(got.error().message.find("подписи нет"), std::string::npos);
        }
        EXPECT_EQ(requestsFor("dist/launcher/kestrova-core.zip"), 0u) << r.what;
        EXPECT_FALSE(exists(paths_.exe)) << r.what;
    }
    // A complete installed core is started as it is, still without a download.
    fs::create_directories(fsPath(pathDir(paths_.asar)));
    test::writeFile(paths_.exe, "MZ installed");
    test::writeFile(paths_.asar, "asar installed");
    options_.answerError = &refused;
    const auto started = install(UpdateResponse{});
    ASSERT_TRUE(started) << started.error().message;
    EXPECT_EQ(test::readFile(paths_.exe), "MZ installed");
    EXPECT_EQ(requestsFor("dist/launcher/kestrova-core.zip"), 0u);
    // An answer that names both hashes is acted on, and the digest decides.
    const std::string archive = test::makeZip(kCore);
    UpdateResponse info;
    info.LauncherVersion = "2.0";
    info.LauncherURL = serveFile("signed/core.zip", archive);
    info.LauncherHash = sha256Of(archive, tmp_);
    info.AsarHash = sha256Of("asar v1", tmp_);
    ASSERT_TRUE(install(info));
    EXPECT_EQ(test::readFile(paths_.exe), "MZ launcher v1");
}

// The archive is handed on for a later removal only once its core is committed; a refused one
// is removed before the install returns, and nothing is handed on.
TEST_F(InstallTest, OnlyACommittedArchiveIsHandedOnForALaterRemoval) {
    std::vector<std::string> handed;
    options_.removeLater = [&handed](std::string path) { handed.push_back(std::move(path)); };
    const std::string download = joinPath({dataDir_, "core_download.zip"});
    const std::string archive = test::makeZip(kCore);
    UpdateResponse info;
    info.LauncherVersion = "2.0";
    info.LauncherURL = serveFile("later/core.zip", archive);
    info.LauncherHash = sha256Of(archive + "x", tmp_);
    ASSERT_FALSE(install(info));
    EXPECT_TRUE(handed.empty());
    EXPECT_FALSE(exists(download));
    EXPECT_FALSE(exists(paths_.exe));

    info.LauncherHash = sha256Of(archive, tmp_);
    ASSERT_TRUE(install(info));
    EXPECT_EQ(test::readFile(paths_.exe), "MZ launcher v1");
    EXPECT_EQ(handed, std::vector<std::string>{download});
    EXPECT_TRUE(exists(download)) << "removed before its removal was handed on";
}

TEST_F(InstallTest, FullInstallWritesMarkersTrimmed) {
    const std::string archive = test::makeTarGz(kCore);
    UpdateResponse info;
    info.LauncherVersion = "2.0 ";
    info.LauncherURL = serveFile("CORE.TAR.GZ", archive);
    info.LauncherHash = "  " + sha256Of(archive, tmp_) + "\n";
    info.AsarHash = " ABCDEF\n";
    std::string out;
    const auto exe = install(info, &out);
    ASSERT_TRUE(exe) << exe.error().message;
    EXPECT_EQ(test::readFile(paths_.asar), "asar v1");
    EXPECT_EQ(test::readFile(paths_.versionMarker), "2.0 ");
    EXPECT_EQ(test::readFile(paths_.coreHashMarker), sha256Of(archive, tmp_));
    EXPECT_EQ(test::readFile(paths_.asarHashMarker), "ABCDEF");
    EXPECT_FALSE(exists(joinPath({dataDir_, "core_download.tar.gz"})));
    EXPECT_EQ(out.find("Повторная"), std::string::npos);
}

TEST_F(InstallTest, TarGzWithoutDigestIsAcceptedUnchecked) {
    UpdateResponse info;
    info.LauncherURL = serveFile("core.Tar.Gz", test::makeTarGz(kCore));
    ASSERT_TRUE(install(info));
    EXPECT_EQ(test::readFile(paths_.exe), "MZ launcher v1");
}

TEST_F(InstallTest, ThreeFailedDownloadsRetryWithCacheBusting) {
    struct Row {
        const char* rel;
        const char* joiner;
    };
    for (const Row& row : {Row{"a/core.zip", "?t="}, Row{"b/core.zip?x=1", "&t="}}) {
        UpdateResponse info;
        const std::string rel = std::string(row.rel).substr(0, std::string(row.rel).find('?'));
        info.LauncherURL = serveFile(rel, "whatever", "status=500") +
                           (std::string(row.rel).find('?') != std::string::npos ? "?x=1" : "");
        std::string out;
        const auto r = install(info, &out);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with(
            "не удалось подготовить ядро лаунчера: ошибка загрузки ядра лаунчера: HTTP 500"))
            << r.error().message;
        EXPECT_NE(out.find("» Повторная попытка загрузки (2/3)...\n"), std::string::npos) << out;
        EXPECT_NE(out.find("» Повторная попытка загрузки (3/3)...\n"), std::string::npos);
        const auto seen = test::serverRequests(*net_, name_ + "/" + rel);
        size_t busted = 0;
        for (const auto& req : seen)
            busted += req.method == "GET" && req.path.find(row.joiner) != std::string::npos;
        EXPECT_EQ(busted, 2u) << row.rel;
        EXPECT_FALSE(exists(paths_.versionMarker));
    }
}

TEST_F(InstallTest, DigestMismatchThreeTimes) {
    UpdateResponse info;
    const std::string archive = test::makeZip(kCore);
    info.LauncherURL = serveFile("core.zip", archive);
    info.LauncherHash = std::string(64, '0');
    const auto r = install(info);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "не удалось подготовить ядро лаунчера: контрольная сумма лаунчера не совпадает: "
              "ожидалось " +
                  std::string(64, '0') + ", получено " + sha256Of(archive, tmp_));
    EXPECT_EQ(requestsFor("core.zip"), 3u);
    EXPECT_FALSE(exists(joinPath({dataDir_, "core_download.zip"})));
    EXPECT_FALSE(exists(paths_.exe));
}

TEST_F(InstallTest, BrokenZipWithoutDigestAndMissingExecutable) {
    UpdateResponse info;
    info.LauncherURL = serveFile("broken.zip", "not a zip at all");
    auto r = install(info);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with(
        "не удалось подготовить ядро лаунчера: загруженный zip-архив поврежден: "))
        << r.error().message;

    info.LauncherURL = serveFile(
        "noexe.zip", test::makeZip({{"top/resources/app.asar", "a"}, {"top/readme.txt", "r"}}));
    r = install(info);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "исполняемый файл лаунчера не найден: " + paths_.exe);
    EXPECT_EQ(test::readFile(paths_.asar), "a") << "the common top-level directory is removed";
}

// The markers of an earlier installation, as a full installation leaves them.
void writeOldMarkers(const LauncherPaths& paths) {
    test::writeFile(paths.versionMarker, "0.9");
    test::writeFile(paths.coreHashMarker, "oldcorehash");
    test::writeFile(paths.asarHashMarker, "oldasarhash");
}

std::vector<std::string> readMarkers(const LauncherPaths& paths) {
    return {test::readFile(paths.versionMarker), test::readFile(paths.coreHashMarker),
            test::readFile(paths.asarHashMarker)};
}

TEST_F(InstallTest, FailedExtractionLeavesTheMarkersAsTheyWere) {
    struct Row {
        const char* rel;
        const char* error;
    };
    for (const Row& row : {Row{"bad/core.zip", "ошибка распаковки zip ядра: "},
                           Row{"bad/core.tar.gz", "ошибка распаковки tar.gz ядра: "}}) {
        SCOPED_TRACE(row.rel);
        // Version 0.9 is installed; 1.0 is announced.
        fs::create_directories(fsPath(pathDir(paths_.asar)));
        test::writeFile(paths_.exe, "MZ launcher v0.9");
        test::writeFile(paths_.asar, "asar v0.9");
        writeOldMarkers(paths_);
        // The digest matches, so the download is accepted and only the extraction fails.
        const std::string archive = "neither a zip nor a gzip stream";
        UpdateResponse info;
        info.LauncherVersion = "1.0";
        info.LauncherURL = serveFile(row.rel, archive);
        info.LauncherHash = sha256Of(archive, tmp_);
        info.AsarHash = std::string(64, 'a');
        std::string out;
        const auto r = install(info, &out);
        // The installed core is whole: it is started, with a note that names the failure.
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(test::readFile(paths_.exe), "MZ launcher v0.9");
        EXPECT_NE(out.find(std::string("запускается установленное ядро (") + row.error),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("» Распаковка компонентов лаунчера...\n"), std::string::npos);
        EXPECT_EQ(readMarkers(paths_),
                  (std::vector<std::string>{"0.9", "oldcorehash", "oldasarhash"}))
            << "a half-installed core is not marked current";
        EXPECT_EQ(checkFreshness(paths_, info), Freshness::Stale) << "the next start tries again";
    }
}

// An update that fails after its attempts, with a whole installed core: that core is started
// with a console note naming the failure, as offline. With a damaged core, or none, the failure
// is the run's (the error box).
TEST_F(InstallTest, AFailedUpdateStartsTheWholeInstalledCore) {
    const std::string v1 = test::makeZip(kCore);
    UpdateResponse first;
    first.LauncherVersion = "1.0";
    first.LauncherURL = serveFile("v1/core.zip", v1);
    first.LauncherHash = sha256Of(v1, tmp_);
    ASSERT_TRUE(install(first));
    const std::string v2 =
        test::makeZip({{"kestrova.exe", "MZ launcher v2"}, {"resources/app.asar", "asar v2"}});
    const std::string garbage = "neither a zip nor a gzip stream";
    struct Row {
        const char* what;
        std::string url;
        std::string hash;
        const char* cause;
    };
    const Row rows[] = {
        {"the archive fails its digest", serveFile("v2/core.zip", v2), std::string(64, '0'),
         "не удалось подготовить ядро лаунчера: контрольная сумма лаунчера не совпадает"},
        {"the archive is missing", serveFile("gone/core.zip", v2, "status=404"), sha256Of(v2, tmp_),
         "не удалось подготовить ядро лаунчера: ошибка загрузки ядра"},
        {"the archive does not unpack", serveFile("bad/core.zip", garbage), sha256Of(garbage, tmp_),
         "ошибка распаковки zip ядра: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        UpdateResponse info;
        info.LauncherVersion = "2.0";
        info.LauncherURL = row.url;
        info.LauncherHash = row.hash;
        std::string out;
        const auto r = install(info, &out);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(*r, paths_.exe);
        EXPECT_NE(out.find(std::string("Примечание: обновление не установлено, запускается "
                                       "установленное ядро (") +
                           row.cause),
                  std::string::npos)
            << out;
        EXPECT_EQ(test::readFile(paths_.exe), "MZ launcher v1");
        EXPECT_EQ(test::readFile(paths_.versionMarker), "1.0");
        EXPECT_FALSE(exists(stagingDir(dataDir_)));
    }
    // A damaged core is not started: the failure is reported.
    UpdateResponse broken;
    broken.LauncherVersion = "2.0";
    broken.LauncherURL = rows[0].url;
    broken.LauncherHash = rows[0].hash;
    fs::remove(fsPath(joinPath({dataDir_, "core", "locales", "ru.pak"})));
    auto r = install(broken);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("контрольная сумма лаунчера не совпадает"), std::string::npos)
        << r.error().message;
    // Nor is there one to start on a first install.
    fs::remove_all(fsPath(dataDir_));
    fs::create_directories(fsPath(dataDir_));
    r = install(broken);
    ASSERT_FALSE(r);
    EXPECT_FALSE(exists(paths_.exe));
}

// A keyed build takes the core archive's signed size as the most it downloads: a server that
// announces more is not read at all, and the installed core is started.
TEST_F(InstallTest, TheSignedCoreSizeBoundsTheDownload) {
    const ReleaseKeys keyed{.required = true};
    options_.keys = &keyed;
    const std::string v1 = test::makeZip(kCore);
    UpdateResponse info;
    info.LauncherVersion = "1.0";
    info.LauncherURL = serveFile("v1/core.zip", v1);
    info.LauncherHash = sha256Of(v1, tmp_);
    info.LauncherSize = static_cast<std::int64_t>(v1.size());
    info.AsarHash = sha256Of("asar v1", tmp_);
    ASSERT_TRUE(install(info)) << "the exact size installs";
    const std::string v2 =
        test::makeZip({{"kestrova.exe", "MZ launcher v2"}, {"resources/app.asar", "asar v2"}});
    info.LauncherVersion = "2.0";
    info.LauncherURL = serveFile("v2/core.zip", v2);
    info.LauncherHash = sha256Of(v2, tmp_);
    info.LauncherSize = static_cast<std::int64_t>(v2.size()) - 1;
    std::string out;
    const auto r = install(info, &out);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(requestsFor("v2/core.zip"), 0u) << "only HEAD probes";
    EXPECT_NE(out.find("больше подписанного размера"), std::string::npos) << out;
    EXPECT_EQ(test::readFile(paths_.exe), "MZ launcher v1");
}

TEST_F(InstallTest, SecondAttemptSucceedsAfterOneRetry) {
    const std::string archive = test::makeZip(kCore);
    UpdateResponse info;
    info.LauncherVersion = "1.0";
    // The server fails the first GET only; the retry's address differs in its query alone.
    info.LauncherURL = serveFile("retry/core.zip", archive, "failfirst=1");
    info.LauncherHash = sha256Of(archive, tmp_);
    std::string out;
    const auto exe = install(info, &out);
    ASSERT_TRUE(exe) << exe.error().message;
    EXPECT_EQ(test::readFile(paths_.exe), "MZ launcher v1");
    size_t retries = 0;
    for (size_t at = out.find("» Повторная попытка"); at != std::string::npos;
         at = out.find("» Повторная попытка", at + 1))
        ++retries;
    EXPECT_EQ(retries, 1u) << out;
    EXPECT_NE(out.find("» Повторная попытка загрузки (2/3)...\n"), std::string::npos) << out;
    EXPECT_EQ(requestsFor("retry/core.zip"), 2u);
    EXPECT_FALSE(exists(joinPath({dataDir_, "core_download.zip"}))) << "no download file is left";
    EXPECT_EQ(test::readFile(paths_.versionMarker), "1.0");
    EXPECT_EQ(test::readFile(paths_.coreHashMarker), sha256Of(archive, tmp_));
}

TEST_F(InstallTest, VersionWithoutHashesKeepsTheHashMarkers) {
    writeOldMarkers(paths_);
    UpdateResponse info;
    info.LauncherVersion = "1.0";
    info.LauncherURL = serveFile("nohash/core.zip", test::makeZip(kCore));
    const auto exe = install(info);
    ASSERT_TRUE(exe) << exe.error().message;
    EXPECT_EQ(test::readFile(paths_.exe), "MZ launcher v1");
    EXPECT_EQ(readMarkers(paths_), (std::vector<std::string>{"1.0", "oldcorehash", "oldasarhash"}));
}

class FastAsarTest : public InstallTest {
  protected:
    // An installed core of version 1.0 with markers, as a full installation leaves it.
    void installCore() {
        fs::create_directories(fsPath(pathDir(paths_.asar)));
        test::writeFile(paths_.exe, "MZ");
        test::writeFile(paths_.asar, "old asar");
        test::writeFile(paths_.versionMarker, "1.0\n");
        test::writeFile(paths_.coreHashMarker, "corehash");
        test::writeFile(paths_.asarHashMarker, "oldhash");
    }
    UpdateResponse fastInfo(const std::string& asar) {
        UpdateResponse info;
        info.LauncherVersion = " 1.0 ";
        const std::string core = test::makeZip(kCore);
        info.LauncherURL = serveFile("core.zip", core);
        info.LauncherHash = sha256Of(core, tmp_);
        info.AsarURL = serveFile("app.asar", asar);
        info.AsarHash = " " + toUpper(sha256Of(asar, tmp_)) + " ";
        info.AsarSize = static_cast<std::int64_t>(asar.size());
        return info;
    }
    static std::string toUpper(std::string s) {
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }
};

TEST_F(FastAsarTest, ReplacesOnlyAppAsar) {
    installCore();
    test::writeFile(paths_.asar + ".tmp", "leftover");
    const UpdateResponse info = fastInfo("new asar");
    std::string out;
    const auto exe = install(info, &out);
    ASSERT_TRUE(exe) << exe.error().message;
    EXPECT_NE(out.find("» Быстрое обновление ядра (app.asar)...\n"), std::string::npos);
    EXPECT_EQ(out.find("Загрузка игрового клиента"), std::string::npos);
    EXPECT_EQ(test::readFile(paths_.asar), "new asar");
    EXPECT_FALSE(exists(paths_.asar + ".tmp"));
    EXPECT_EQ(test::readFile(paths_.versionMarker), " 1.0 ");
    EXPECT_EQ(test::readFile(paths_.asarHashMarker), toUpper(sha256Of("new asar", tmp_)));
    EXPECT_EQ(test::readFile(paths_.coreHashMarker), "corehash");
    EXPECT_EQ(requestsFor("core.zip"), 0u);
    // The state after a fast update is current (for a version sent without blanks).
    UpdateResponse exact = info;
    exact.LauncherVersion = "1.0";
    EXPECT_EQ(checkFreshness(paths_, exact), Freshness::Current);
}

TEST_F(FastAsarTest, RefusalsFallBackToTheFullInstallation) {
    struct Row {
        const char* what;
        void (*change)(UpdateResponse&);
        size_t asarRequests;
    };
    const Row rows[] = {
        {"no asar hash", [](UpdateResponse& i) { i.AsarHash.clear(); }, 0},
        {"another version", [](UpdateResponse& i) { i.LauncherVersion = "1.1"; }, 0},
        {"size off by one, twice", [](UpdateResponse& i) { i.AsarSize += 1; }, 2},
        // The server announces more than the signed size: nothing is fetched.
        {"size one byte short", [](UpdateResponse& i) { i.AsarSize -= 1; }, 0},
        {"digest differs, twice", [](UpdateResponse& i) { i.AsarHash = std::string(64, 'f'); }, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        fs::remove_all(fsPath(dataDir_));
        installCore();
        UpdateResponse info = fastInfo("new asar");
        info.AsarURL += "?q=1";
        row.change(info);
        const size_t asarBefore = requestsFor("app.asar");
        const size_t coreBefore = requestsFor("core.zip");
        std::string out;
        const auto r = install(info, &out);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(requestsFor("app.asar") - asarBefore, row.asarRequests);
        EXPECT_EQ(requestsFor("core.zip") - coreBefore, 1u) << "the full installation follows";
        EXPECT_EQ(test::readFile(paths_.asar), "asar v1");
        if (row.asarRequests == 2) {
            // The retry joins with "?" even after a query.
            const auto seen = test::serverRequests(*net_, name_ + "/app.asar");
            EXPECT_NE(seen.back().path.find("?q=1?t="), std::string::npos) << seen.back().path;
        }
    }
}

TEST(InstallUrlTest, KindAndCacheBusting) {
    UpdateResponse info;
    EXPECT_EQ(coreArchiveUrl(info, "https://d.example"),
              "https://d.example/dist/launcher/kestrova-core.zip");
    info.LauncherURL = "https://cdn.example/x.zip";
    EXPECT_EQ(coreArchiveUrl(info, "https://d.example"), "https://cdn.example/x.zip");
    EXPECT_TRUE(isTarGzUrl("https://cdn.example/CORE.TAR.GZ"));
    EXPECT_FALSE(isTarGzUrl("https://cdn.example/core.tar.gz?sig=1"));
    EXPECT_FALSE(isTarGzUrl("https://cdn.example/core.tgz"));
    EXPECT_EQ(cacheBustedUrl("https://c/x.zip", 17), "https://c/x.zip?t=17");
    EXPECT_EQ(cacheBustedUrl("https://c/x.zip?sig=1", 17), "https://c/x.zip?sig=1&t=17");
    // app.asar's retry: always "?", so an address with a query then holds two.
    EXPECT_EQ(cacheBustedUrl("https://c/app.asar", 17, CacheBusting::AlwaysQuery),
              "https://c/app.asar?t=17");
    EXPECT_EQ(cacheBustedUrl("https://c/app.asar?sig=1", 17, CacheBusting::AlwaysQuery),
              "https://c/app.asar?sig=1?t=17");
}

// A keyed build keeps the highest serial it accepted, with a digest of that release's content,
// and refuses a lower serial, the same serial with other content, or one below the build's
// floor; a build without keys passes every answer through.
TEST(ReleaseGuardTest, SerialsOnlyGrow) {
    test::TempDir tmp;
    const std::string dataDir = tmp.path();
    const ReleaseKeys keyed{.required = true}, none;
    const auto answer = [](std::int64_t serial, const char* version = nullptr) {
        UpdateCheckResult check;
        check.response.LauncherVersion = version ? version : "v" + std::to_string(serial);
        check.response.ReleaseSerial = serial;
        return check;
    };
    struct Step {
        const char* what;
        const ReleaseKeys* keys;
        UpdateCheckResult check;
        std::int64_t floor;
        const char* refusal;    // nullptr: accepted
        std::int64_t recorded;  // afterwards
    };
    UpdateCheckResult resigned = answer(200);
    resigned.response.Expires = 1796428800;
    resigned.response.Signature = "another";
    const Step steps[] = {
        {"a first answer, nothing recorded", &keyed, answer(100), 0, nullptr, 100},
        {"the same release again", &keyed, answer(100), 0, nullptr, 100},
        {"a newer one", &keyed, answer(200), 0, nullptr, 200},
        {"an older one sent again", &keyed, answer(100), 0, "старше", 200},
        {"no serial at all", &keyed, answer(0), 0, "старше", 200},
        // A publisher who reused a serial cannot take the core back with it.
        {"the same serial, another core", &keyed, answer(200, "v100"), 0, "другим содержимым", 200},
        {"the same release signed again with an expiry", &keyed, resigned, 0, nullptr, 200},
        {"without keys anything passes, nothing recorded", &none, answer(50), 0, nullptr, 200},
        {"below the build's floor", &keyed, answer(250), 300, "старше", 200},
        {"at the floor", &keyed, answer(300), 300, nullptr, 300},
    };
    for (const Step& s : steps) {
        const UpdateCheckResult got = holdReleaseSerial(dataDir, s.check, *s.keys, s.floor);
        EXPECT_EQ(!got.error, !s.refusal) << s.what;
        if (!s.refusal) {
            EXPECT_EQ(got.response, s.check.response) << s.what;
        } else if (got.error) {
            EXPECT_EQ(got.response, UpdateResponse{}) << s.what;
            EXPECT_NE(got.error->message.find(s.refusal), std::string::npos)
                << s.what << ": " << got.error->message;
        }
        const ReleaseRecord record = readReleaseRecord(dataDir);
        EXPECT_EQ(record.serial, s.recorded) << s.what;
        EXPECT_EQ(record.state, ReleaseRecord::State::Valid) << s.what;
    }
    // A failed check passes through untouched.
    UpdateCheckResult failed{UpdateResponse{}, makeError("offline")};
    EXPECT_EQ(holdReleaseSerial(dataDir, failed, keyed, 0).error->message, "offline");
}

// A record of an older build, the serial alone: the same serial is accepted once, whatever it
// names, and its content is recorded from then on.
TEST(ReleaseGuardTest, ARecordOfTheSerialAloneGainsTheDigest) {
    test::TempDir tmp;
    const ReleaseKeys keyed{.required = true};
    test::writeFile(joinPath({tmp.path(), "release_serial.txt"}), "500\n");
    UpdateCheckResult check;
    check.response.LauncherVersion = "2.0";
    check.response.ReleaseSerial = 500;
    EXPECT_FALSE(holdReleaseSerial(tmp.path(), check, keyed, 0).error);
    EXPECT_EQ(test::readFile(joinPath({tmp.path(), "release_serial.txt"})),
              formatReleaseRecord(500, releaseContentDigest(check.response)));
    check.response.LauncherVersion = "1.0";
    EXPECT_TRUE(holdReleaseSerial(tmp.path(), check, keyed, 0).error);
}

// A damaged record fails closed: every answer is refused, saying so, and the record is left for
// the player to remove; it never reads as "nothing accepted yet".
TEST(ReleaseGuardTest, ADamagedRecordRefusesEveryAnswer) {
    const ReleaseKeys keyed{.required = true};
    const std::string digest(64, 'a');
    struct Row {
        const char* what;
        std::optional<std::string> content;  // nothing: a directory in its place
    };
    const Row rows[] = {
        {"words", "garbage"},
        {"empty", ""},
        {"negative", "-5"},
        {"beyond 2^53", "9007199254740992"},
        {"a number with letters", "12abc"},
        {"a digest that is not one", "12 xyz"},
        {"two blanks", "12  " + digest},
        {"a directory", std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        test::TempDir tmp;
        const std::string path = joinPath({tmp.path(), "release_serial.txt"});
        if (row.content) {
            test::writeFile(path, *row.content);
        } else {
            fs::create_directories(fsPath(path));
        }
        EXPECT_EQ(readReleaseRecord(tmp.path()).state, ReleaseRecord::State::Damaged);
        UpdateCheckResult check;
        check.response.ReleaseSerial = 9'000'000'000'000'000;
        const UpdateCheckResult got = holdReleaseSerial(tmp.path(), check, keyed, 0);
        ASSERT_TRUE(got.error);
        EXPECT_NE(got.error->message.find("release_serial.txt повреждена"), std::string::npos)
            << got.error->message;
        EXPECT_EQ(got.response, UpdateResponse{});
        if (row.content) {
            EXPECT_EQ(test::readFile(path), *row.content);
        }
    }
    // Valid records, for contrast: a line end after the serial is no damage.
    test::TempDir tmp;
    for (const std::string& content : {std::string("12\r\n"), "12 " + digest + "\n"}) {
        test::writeFile(joinPath({tmp.path(), "release_serial.txt"}), content);
        const ReleaseRecord record = readReleaseRecord(tmp.path());
        EXPECT_EQ(record.state, ReleaseRecord::State::Valid) << content;
        EXPECT_EQ(record.serial, 12) << content;
    }
}

// Every answer of the server breaks off after 1.5 MB: the core still installs in one attempt,
// and the server sends little more than the archive.
TEST_F(InstallTest, InstallsThroughCutConnectionsInOneAttempt) {
    std::string big(5 * 1048576, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 2654435761u) >> 13);
    test::Members members = kCore;
    members.push_back({"resources/big.pak", big});
    const std::string zip = test::makeZip(members);
    UpdateResponse info;
    info.LauncherURL = serveFile("core.zip", zip, "close=1500000");
    info.LauncherHash = sha256Of(zip, tmp_);
    std::string out;
    const auto exe = install(info, &out);
    ASSERT_TRUE(exe) << exe.error().message;
    EXPECT_EQ(test::readFile(joinPath({dataDir_, "core", "resources", "big.pak"})), big);
    EXPECT_EQ(out.find("Повторная попытка"), std::string::npos) << out;
    long long served = 0;
    for (const auto& r : test::serverRequests(*net_, name_ + "/core.zip")) served += r.sent;
    EXPECT_LT(served, static_cast<long long>(zip.size()) * 3 / 2);
    for (const auto& e : fs::directory_iterator(fsPath(dataDir_))) {
        EXPECT_FALSE(e.path().filename().string().starts_with("core_download"))
            << e.path().filename().string();
    }
}

// A release large enough for the four ranges, of members whose bytes do not compress.
test::Members streamedCore(const std::string& tag) {
    test::Members members = {{"kestrova.exe", "MZ launcher " + tag},
                             {"resources/app.asar", "asar " + tag}};
    std::uint32_t x = 2463534242u;
    for (int i = 0; i < 24; ++i) {
        std::string bytes(256 * 1024, '\0');
        for (char& c : bytes) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        members.push_back({"data/part" + std::to_string(i) + ".bin", bytes + tag});
    }
    return members;
}

// True while a download of the core is unfinished: its file still has its working name.
bool downloadUnderWay(const std::string& dataDir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fsPath(dataDir), ec)) {
        const std::string name = fromFsPath(e.path().filename());
        if (name.starts_with("core_download") &&
            (name.ends_with(".part") || name.ends_with(".tmp")))
            return true;
    }
    return false;
}

// The archive is unpacked into the staging directory while it arrives: a zip from its central
// directory (fetched first, as the file's last bytes) member by member as their records come
// in, a tar.gz as its stream comes in, also from a server that serves no ranges, and a zip
// whose ranges fail and a stream follows. Nothing is committed before the download is whole,
// and what lands in "core" is the archive's content.
TEST_F(InstallTest, TheArchiveIsUnpackedWhileItDownloads) {
    const test::Members members = streamedCore("v1");
    struct Row {
        const char* what;
        const char* file;
        const char* faults;
        bool streams;
    };
    const Row rows[] = {
        {"zip in ranges", "ranged.zip", "rangerate=3000000", true},
        {"tar.gz in ranges", "ranged.tar.gz", "rangerate=3000000", true},
        {"tar.gz in one stream", "stream.tar.gz", "norange=1,rate=10000000", true},
        // Each range is cut once inside a member and asked again for the rest: the members
        // that span the cuts are unpacked whole. What is staged before the end is the rows
        // above's concern (once, under Wine on two loaded processors, this install ended
        // before the watcher saw a staged file).
        {"zip in ranges cut and resumed", "cut.zip", "close=700000,closefirst=5,rate=3000000",
         false},
        {"tar.gz in ranges cut and resumed", "cut.tar.gz", "close=700000,closefirst=5,rate=3000000",
         false},
        // The first range fails at once: the stream that follows starts the file over, and
        // what the ranges brought is thrown away.
        {"zip whose ranges fail, then a stream", "fallback.zip", "failrange=0", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        fs::remove_all(fsPath(dataDir_));
        fs::create_directories(fsPath(dataDir_));
        const bool tarGz = isTarGzUrl(r.file);
        const std::string archive = tarGz ? test::makeTarGz(members) : test::makeZip(members);
        ASSERT_GE(archive.size(), 6u << 20);
        UpdateResponse info;
        info.LauncherVersion = "1.0";
        info.LauncherURL = serveFile(r.file, archive, r.faults);
        info.LauncherHash = sha256Of(archive, tmp_);
        std::vector<std::string> steps;
        options_.writeStep = [&](std::string_view step) {
            steps.emplace_back(step);
            // Nothing is committed while the download runs.
            if (step == "commit") {
                EXPECT_FALSE(downloadUnderWay(dataDir_));
            }
        };
        // Watched from beside: files in the staging directory while the download's file still
        // has its working name. Each is looked up by its name: a listing holds the directory
        // open, and Wine then refuses the unpacking's removal of a directory it lists.
        std::atomic<bool> over{false};
        std::atomic<size_t> stagedEarly{0};
        std::thread watcher([&] {
            while (!over) {
                if (downloadUnderWay(dataDir_)) {
                    size_t n = 0;
                    for (const auto& m : members)
                        n += fs::exists(fsPath(joinPath({stagedFilesDir(dataDir_), m.first})));
                    if (n > stagedEarly) stagedEarly = n;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        const auto exe = install(info);
        over = true;
        watcher.join();
        options_.writeStep = nullptr;
        ASSERT_TRUE(exe) << exe.error().message;
        for (const auto& [name, content] : members) {
            EXPECT_TRUE(test::readFile(joinPath({dataDir_, "core", name})) == content) << name;
        }
        EXPECT_FALSE(exists(stagingDir(dataDir_)));
        if (r.streams) {
            EXPECT_GT(stagedEarly.load(), 0u) << "nothing was unpacked before the end";
        }
        // In ranges the archive's tail is a range of its own, asked for with the first four.
        const auto requests = test::serverRequests(*net_, name_ + "/" + r.file);
        std::vector<std::string> firstRanges;
        for (const auto& q : requests) {
            if (q.method == "GET" && firstRanges.size() < 5)
                firstRanges.push_back(q.header("Range"));
        }
        ASSERT_FALSE(firstRanges.empty());
        if (std::string_view(r.faults).starts_with("close")) {
            const auto gets = std::count_if(requests.begin(), requests.end(),
                                            [](const auto& q) { return q.method == "GET"; });
            EXPECT_GT(gets, 5) << "no range was asked again";
        }
        if (std::string_view(r.faults).starts_with("rangerate")) {
            const long long tail = static_cast<long long>(archive.size()) - kStreamingTail;
            const std::string tailRange =
                "bytes=" + std::to_string(tail) + "-" + std::to_string(archive.size() - 1);
            EXPECT_EQ(std::count(firstRanges.begin(), firstRanges.end(), tailRange), 1)
                << testing::PrintToString(firstRanges);
        }
    }
}

// An attempt whose bytes were wrong (a member that fails its CRC-32, a digest that does not
// match) throws away what it unpacked; the next attempt, which brings the right file, unpacks
// it again from its start.
TEST_F(InstallTest, AnAttemptWithWrongBytesIsUnpackedAgainByTheNext) {
    const test::Members members = streamedCore("v1");
    const std::string good = test::makeZip(members);
    std::string bad = good;
    // A byte inside the data of a member in the middle of the archive: that member's CRC-32
    // fails while the download still runs.
    bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0x5a);
    UpdateResponse info;
    info.LauncherVersion = "1.0";
    // Five GETs bring the first attempt (the tail and four ranges); the file changes after.
    info.LauncherURL = serveFile("core.zip", bad, "changeafter=5");
    serveFile("core.zip.v2", good);
    info.LauncherHash = sha256Of(good, tmp_);
    std::vector<std::string> steps;
    options_.writeStep = [&](std::string_view step) { steps.emplace_back(step); };
    std::string out;
    const auto exe = install(info, &out);
    options_.writeStep = nullptr;
    ASSERT_TRUE(exe) << exe.error().message;
    EXPECT_NE(out.find("» Повторная попытка загрузки (2/3)"), std::string::npos) << out;
    EXPECT_EQ(std::count(steps.begin(), steps.end(), "unpacking"), 2) << out;
    for (const auto& [name, content] : members) {
        EXPECT_TRUE(test::readFile(joinPath({dataDir_, "core", name})) == content) << name;
    }
}

// The list of installed files names each file's SHA-256, computed while the file was
// unpacked: zip and tar.gz members, and a tar.gz hard link (a copy of the file it names).
TEST_F(InstallTest, TheListNamesEachFileWithItsDigest) {
    const std::string tarGz =
        test::gzip(test::makeTar({{"kestrova.exe", "MZ launcher v1"},
                                  {"resources/app.asar", "asar v1"},
                                  {"locales/ru.pak", "ru"},
                                  {"locales/ru-copy.pak", "", '1', "locales/ru.pak"}}) +
                   test::tarEnd());
    const std::map<std::string, std::string> expected = {{"kestrova.exe", "MZ launcher v1"},
                                                         {"resources/app.asar", "asar v1"},
                                                         {"locales/ru.pak", "ru"}};
    for (const bool tar : {false, true}) {
        SCOPED_TRACE(tar ? "tar.gz" : "zip");
        fs::remove_all(fsPath(dataDir_));
        fs::create_directories(fsPath(dataDir_));
        const std::string archive = tar ? tarGz : test::makeZip(kCore);
        UpdateResponse info;
        info.LauncherURL = serveFile(tar ? "core.tar.gz" : "core.zip", archive);
        info.LauncherHash = sha256Of(archive, tmp_);
        ASSERT_TRUE(install(info));
        const auto listed = readCoreFiles(dataDir_);
        ASSERT_TRUE(listed);
        auto want = expected;
        if (tar) want["locales/ru-copy.pak"] = "ru";
        ASSERT_EQ(listed->size(), want.size());
        for (const CoreFile& f : *listed) {
            ASSERT_TRUE(want.contains(f.path)) << f.path;
            EXPECT_EQ(f.sha256, sha256Of(want[f.path], tmp_)) << f.path;
            EXPECT_EQ(f.size, static_cast<std::int64_t>(want[f.path].size())) << f.path;
        }
    }
}

// A list and a commit record of an older build (no digests) are read as they are: the next
// start finishes such a commit, and the core counts as intact.
TEST(StagedInstallTest, AnOlderBuildsListAndRecordAreRead) {
    test::TempDir tmp;
    const std::string data = tmp.path();
    fs::create_directories(fsPath(joinPath({data, "core.staging", "files"})));
    fs::create_directories(fsPath(joinPath({data, "core"})));
    test::writeFile(joinPath({data, "core.staging", "files", "kestrova.exe"}), "MZ v2");
    test::writeFile(joinPath({data, "core.staging", "commit.txt"}),
                    "kestrova-staged-install-v1\nmarker core_version.txt 2.0\nmove 5 kestrova.exe\n"
                    "record\nfile 5 kestrova.exe\nend\n");
    ASSERT_TRUE(recoverInterruptedInstall(data));
    EXPECT_EQ(test::readFile(joinPath({data, "core", "kestrova.exe"})), "MZ v2");
    EXPECT_EQ(test::readFile(joinPath({data, "core_version.txt"})), "2.0");
    // The list is written anew, in the current form, without a digest it was not told.
    const auto listed = readCoreFiles(data);
    ASSERT_TRUE(listed);
    EXPECT_EQ(*listed, (CoreFileList{{"kestrova.exe", 5, ""}}));
    EXPECT_EQ(inspectCore(data), CoreCondition::Intact);
    test::writeFile(joinPath({data, "core_files.txt"}), "kestrova-core-files-v1\n5 kestrova.exe\n");
    EXPECT_EQ(*readCoreFiles(data), (CoreFileList{{"kestrova.exe", 5, ""}}));
    // A digest that is not one makes the list unreadable, as any damage does.
    test::writeFile(joinPath({data, "core_files.txt"}),
                    "kestrova-core-files-v2\n5 xyz kestrova.exe\n");
    EXPECT_FALSE(readCoreFiles(data));
}

}  // namespace
}  // namespace kestrova

// The run sequence in-process: the posix build records the boxes it would show.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/path.h"
#include "base/platform.h"
#include "buildinfo.h"
#include "env_support.h"
#include "main.h"
#include "net/http_client.h"
#include "msgbox/msgbox.h"
#include "msgbox/msgbox_posix.h"
#include "splash/splash.h"
#include "test_support.h"
#include "workdir/run_log.h"
#include "workdir/workdir.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;

TEST(RunSequenceTest, VersionQueryTable) {
    const std::pair<std::vector<std::string>, bool> cases[] = {
        {{"--version"}, true},
        {{"-v"}, true},
        {{"version"}, true},
        {{"--version", "extra", "args"}, true},
        {{}, false},
        {{"--VERSION"}, false},
        {{"/version"}, false},
        {{"-version"}, false},
        {{"--v"}, false},
        {{"---version"}, false},
        {{"x", "--version"}, false},
    };
    for (const auto& [args, query] : cases) {
        EXPECT_EQ(isVersionQuery(args), query) << testing::PrintToString(args);
    }
}

TEST(RunSequenceTest, VersionLineAndBanner) {
    EXPECT_EQ(versionLine(),
              std::string("Kestrova Bootstrapper v") + Version + " (built " + BuildTime + ")\n");
    std::string rule;
    for (int i = 0; i < 53; ++i) rule += "═";
    EXPECT_EQ(consoleBanner(),
              rule + "\n" + "           KESTROVA MODERN LAUNCHER (v" + Version + ")\n" +
                  "               Быстрый старт                         \n" + rule + "\n");
}

TEST(RunSequenceTest, VersionQueryTouchesNothing) {
    test::TempDir tmp;
    test::ScopedEnv appdata("APPDATA", tmp.path());
    testing::internal::CaptureStdout();
    EXPECT_EQ(runBootstrapper({"--version", "ignored"}), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), versionLine());
    EXPECT_FALSE(fs::exists(fsPath(tmp.join(".kestrova"))));
    EXPECT_EQ(globalSplash(), nullptr) << "no splash for the version query";
}

TEST(RunSequenceTest, DataDirectoryThatIsAFileGivesF1) {
    test::TempDir tmp;
    test::writeFile(tmp.join(".kestrova"), "in the way");
    test::ScopedEnv appdata("APPDATA", tmp.path());
    takeShownBoxes();
    testing::internal::CaptureStdout();
    EXPECT_EQ(runBootstrapper({}), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    const auto boxes = takeShownBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Ошибка запуска");
    ASSERT_TRUE(boxes[0].text);
    EXPECT_TRUE(boxes[0].text->starts_with("Не удалось создать рабочую директорию: "))
        << *boxes[0].text;
    EXPECT_NE(out.find(consoleBanner()), std::string::npos);
    EXPECT_NE(out.find("[Ошибка запуска] " + *boxes[0].text + "\n"), std::string::npos) << out;
    ASSERT_NE(globalSplash(), nullptr);
    EXPECT_EQ(globalSplash()->closed.load(), 1u) << "the splash is closed after the report";
}

// A run that fails for want of a server (nothing answers on the base address here), with a
// proxy whose address holds credentials. Returns the console output.
struct FailedRun {
    std::string out;
    std::vector<ShownBox> boxes;
};
FailedRun runWithoutServer(const std::string& appdata) {
    test::ScopedEnv env("APPDATA", appdata);
    HttpClientSettings settings;
    const HttpClientSettings saved = httpClientSettings();
    settings.proxy = ProxyConfig{.httpsProxy = "http://user:s3cret@proxy.invalid:3128",
                                 .httpProxy = "http://user:s3cret@proxy.invalid:3128"};
    setHttpClientSettings(settings);
    takeShownBoxes();
    testing::internal::CaptureStdout();
    EXPECT_EQ(runBootstrapper({}), 0);
    FailedRun run{testing::internal::GetCapturedStdout(), takeShownBoxes()};
    setHttpClientSettings(saved);
    return run;
}

TEST(RunSequenceTest, AFailedRunLeavesItsLogWithHeaderAndErrorChain) {
    test::TempDir tmp;
    const FailedRun run = runWithoutServer(tmp.path());
    const std::string dataDir = tmp.join(".kestrova");
    const std::string logPath = getRunLogPath(dataDir);
    ASSERT_EQ(run.boxes.size(), 1u) << run.out;
    EXPECT_EQ(run.boxes[0].title, "Ошибка клиента");
    ASSERT_TRUE(run.boxes[0].text);
    EXPECT_TRUE(run.boxes[0].text->ends_with("\n\nЖурнал запуска: " + logPath))
        << *run.boxes[0].text;
    EXPECT_EQ(run.out.find("Журнал"), std::string::npos) << "the console line keeps its text";

    const std::string log = test::readFile(logPath);
    ASSERT_TRUE(log.starts_with(kRunLogMark)) << log;
    for (const std::string& part :
         {std::string("\n  version: ") + Version + " (built " + BuildTime + ")\n",
          std::string("\n  system: "), std::string(", WOW64: no\n"),
          "\n  data directory: " + dataDir + "\n",
          std::string("\n  proxy: http://proxy.invalid:3128 from HTTP"),
          std::string("\n  base address: ") + kBaseUrl + "\n",
          std::string("s  » Проверка обновлений...\n"),
          std::string("s  Примечание: работа в автономном режиме ("),
          std::string("s  \"Ошибка клиента\": the error and its causes"),
          std::string("s  [Ошибка клиента] Не удалось подготовить клиент Kestrova: ")}) {
        EXPECT_NE(log.find(part), std::string::npos) << part << "\n" << log;
    }
    // Every console line is there, after its time; the banner too, though written before the
    // data directory was known.
    std::size_t pos = 0;
    for (std::size_t nl; (nl = run.out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        const std::string line = run.out.substr(pos, nl - pos);
        if (line.empty() || line.find('\r') != std::string::npos) continue;
        EXPECT_NE(log.find("s  " + line + "\n"), std::string::npos) << line;
    }
    // The cause chain down to the refused connection, each with its code.
    EXPECT_NE(log.find("[Other, code "), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    EXPECT_EQ(log.find("user:"), std::string::npos) << log;
}

// A log that cannot be opened (here a directory stands in its place; the Windows scenarios hold
// it and make it read-only) changes nothing in the run but the box's last line.
TEST(RunSequenceTest, ALogThatCannotBeWrittenLeavesTheRunAsItWas) {
    test::TempDir tmp;
    ASSERT_TRUE(makeDirectories(getRunLogPath(tmp.join(".kestrova"))));
    const FailedRun run = runWithoutServer(tmp.path());
    ASSERT_EQ(run.boxes.size(), 1u);
    EXPECT_EQ(run.boxes[0].title, "Ошибка клиента");
    ASSERT_TRUE(run.boxes[0].text);
    EXPECT_TRUE(run.boxes[0].text->starts_with("Не удалось подготовить клиент Kestrova: "));
    EXPECT_EQ(run.boxes[0].text->find("Журнал"), std::string::npos)
        << "no path to a log that was not written";
    EXPECT_TRUE(run.out.starts_with(consoleBanner() + "» Проверка обновлений...\n")) << run.out;
    EXPECT_NE(run.out.find("» Повторная попытка загрузки (3/3)...\n"), std::string::npos);
    EXPECT_TRUE(run.out.ends_with("[Ошибка клиента] " + *run.boxes[0].text + "\n")) << run.out;
}

TEST(RunSequenceTest, TheVersionQueryWritesNoLog) {
    test::TempDir tmp;
    ASSERT_TRUE(makeDirectories(tmp.join(".kestrova")));
    test::ScopedEnv appdata("APPDATA", tmp.path());
    testing::internal::CaptureStdout();
    EXPECT_EQ(runBootstrapper({"-v"}), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists(fsPath(getRunLogPath(tmp.join(".kestrova")))));
}

TEST(ErrorReportTest, ConsoleLineThenBoxAndNulText) {
    takeShownBoxes();
    testing::internal::CaptureStdout();
    showErrorMessage("Ошибка клиента", std::string("a\0b", 3));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "[Ошибка клиента] " + std::string("a\0b", 3) + "\n");
    const auto boxes = takeShownBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Ошибка клиента");
    EXPECT_FALSE(boxes[0].text) << "a text with NUL reaches the box as a null pointer";
}

}  // namespace
}  // namespace kestrova

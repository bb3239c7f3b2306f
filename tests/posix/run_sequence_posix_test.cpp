// The run sequence in-process: the posix build records the boxes it would show.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/path.h"
#include "base/platform.h"
#include "buildinfo.h"
#include "env_support.h"
#include "main.h"
#include "msgbox/msgbox.h"
#include "msgbox/msgbox_posix.h"
#include "splash/splash.h"
#include "test_support.h"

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

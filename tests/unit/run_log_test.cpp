// The run log: its bound, its lines, what it leaves out, and runs that write it at once.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/console.h"
#include "base/files.h"
#include "base/path.h"
#include "base/platform.h"
#include "files/file_io.h"
#include "env_support.h"
#include "test_support.h"
#include "workdir/run_log.h"
#include "workdir/workdir.h"

namespace kestrova {
namespace {

std::string mark(int run) {
    return std::string(kRunLogMark) + "2026-12-17 10:00:0" + std::to_string(run) + " UTC ===\n";
}

// Every line of the text, without line ends.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

int countRuns(const std::string& log) {
    int runs = 0;
    for (const std::string& line : linesOf(log)) runs += line.starts_with(kRunLogMark);
    return runs;
}

TEST(RunLogTest, KeepRecentRunsTable) {
    const std::string r1 = mark(1) + "a\n", r2 = mark(2) + "bb\n", r3 = mark(3) + "ccc\n";
    const std::string all = r1 + r2 + r3;
    const struct {
        const char* what;
        std::string log;
        std::size_t runs, bytes;
        std::string kept;
    } cases[] = {
        {"within both bounds", all, 4, 1000, all},
        {"the run count", all, 2, 1000, r2 + r3},
        {"no old run at all", all, 0, 1000, ""},
        {"the byte bound keeps whole runs", all, 4, r2.size() + r3.size() + 1, r2 + r3},
        {"the newest alone too large", all, 4, r3.size() - 1, ""},
        {"text before the first run goes", "torn tail\n" + r2 + r3, 4, 1000, r2 + r3},
        {"no run at all", "no mark here\n", 4, 1000, ""},
        {"a mark inside a line is no run", r1 + "x " + mark(9) + r3, 4, 1000,
         r1 + "x " + mark(9) + r3},
        {"a run cut inside a line gets its line end", r2 + mark(3) + "cut", 4, 1000,
         r2 + mark(3) + "cut\n"},
        {"empty", "", 4, 1000, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(keepRecentRuns(c.log, c.runs, c.bytes), c.kept) << c.what;
}

TEST(RunLogTest, UserinfoLeftOutOfEveryAddress) {
    const std::pair<std::string, std::string> cases[] = {
        {"http://user:secret@proxy:3128", "http://proxy:3128"},
        {"refusing \"https://u:p@cdn.example/a@b?x=@\" now",
         "refusing \"https://cdn.example/a@b?x=@\" now"},
        {"two: https://a@h1/x and socks5://b:c@[::1]:1080.",
         "two: https://h1/x and socks5://[::1]:1080."},
        {"https://p%40ss:w@rd@host:8443/", "https://host:8443/"},
        {"mail user@example.com stays", "mail user@example.com stays"},
        {"no address ://", "no address ://"},
        {"https://host/path?q=user:pw@x", "https://host/path?q=user:pw@x"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(withoutUserinfo(in), out) << in;
}

TEST(RunLogTest, ConsoleTextsAsLines) {
    ConsoleLines lines;
    const struct {
        std::string text;
        std::vector<std::string> out;
    } steps[] = {
        {"» Проверка обновлений...\n", {"» Проверка обновлений..."}},
        {"two\nlines\n", {"two", "lines"}},
        {"no end yet ", {}},
        {"ended\n", {"no end yet ended"}},
        // Progress reports replace each other; the last becomes a line at its line feed.
        {"\r[core] 10.0% (1.0 / 10.0 MB)", {}},
        {"\r[core] 100.0% (10.0 / 10.0 MB)", {}},
        {"\n", {"[core] 100.0% (10.0 / 10.0 MB)"}},
        // A report that no line feed ends (a failed download) is a line before the next text.
        {"\r[core] 50.0% (5.0 / 10.0 MB)", {}},
        {"» Повторная попытка загрузки (2/3)...\n",
         {"[core] 50.0% (5.0 / 10.0 MB)", "» Повторная попытка загрузки (2/3)..."}},
        {"banner\n═══\n", {"banner", "═══"}},
    };
    for (const auto& s : steps) EXPECT_EQ(lines.feed(s.text), s.out) << s.text;
}

TEST(RunLogTest, UtcDateTime) {
    EXPECT_EQ(utcDateTime(0), "1970-01-01 00:00:00 UTC");
    EXPECT_EQ(utcDateTime(1'733'329'009'123'456'789), "2024-12-04 16:16:49 UTC");
}

// A run of the log as the run sequence makes it, with these lines on the console.
void logRun(const std::string& path, const std::vector<std::string>& console,
            const RunLogLimits& limits) {
    testing::internal::CaptureStdout();
    beginRunLog();
    consoleWrite("before the log opens\n");
    openRunLog(path, {"version: test", "proxy: http://user:secret@proxy:3128"}, limits);
    for (const std::string& line : console) consoleWrite(line);
    endRunLog();
    testing::internal::GetCapturedStdout();
}

TEST(RunLogTest, ARunWithItsHeaderAndErrorChain) {
    test::TempDir tmp;
    const std::string path = joinPath({tmp.path(), "Иван Петров", kLogsDirName, kRunLogName});
    testing::internal::CaptureStdout();
    beginRunLog();
    consoleWrite("early line\n");
    openRunLog(path, {"version: 1", "base address: https://key:secret@dist.example"});
    EXPECT_EQ(runLogPath(), path);
    consoleWrite("» step with https://u:p@cdn.example/core.zip\n");
    const Error root = makeError("open C:\\x: Access is denied.", ErrorKind::Permission, 5);
    logErrorChain("Ошибка клиента", wrapError(root, "распаковка https://u:pw@h/x: %w"));
    endRunLog();
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(runLogPath(), "");

    const std::string log = test::readFile(path);
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("u:p"), std::string::npos) << log;
    const auto lines = linesOf(log);
    ASSERT_GE(lines.size(), 8u) << log;
    EXPECT_TRUE(lines[0].starts_with(kRunLogMark)) << lines[0];
    EXPECT_EQ(lines[1], "  version: 1");
    EXPECT_EQ(lines[2], "  base address: https://dist.example");
    // Lines written before the log opened come after the header, with their times.
    EXPECT_TRUE(lines[3].starts_with("+0.")) << lines[3];
    EXPECT_TRUE(lines[3].ends_with("s  early line")) << lines[3];
    EXPECT_TRUE(lines[4].ends_with("s  » step with https://cdn.example/core.zip")) << lines[4];
    EXPECT_NE(log.find("s  \"Ошибка клиента\": the error and its causes"), std::string::npos)
        << log;
    EXPECT_NE(log.find("s    распаковка https://h/x: open C:\\x: Access is denied. [Permission, "
                       "code 5]\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("s    open C:\\x: Access is denied. [Permission, code 5]\n"),
              std::string::npos)
        << log;
}

TEST(RunLogTest, ManyRunsStayWithinTheBoundAsWholeRuns) {
    test::TempDir tmp;
    const std::string path = joinPath({tmp.path(), kLogsDirName, kRunLogName});
    const RunLogLimits limits{.runs = 5, .bytes = 3000, .runBytes = 900, .consoleBytes = 700};
    for (int run = 0; run < 30; ++run) {
        // Runs of every size, some larger than their share.
        std::vector<std::string> console;
        for (int i = 0; i < run % 7 * 3; ++i)
            console.push_back("line of run " + std::to_string(run) + "\n");
        console.push_back("end of run " + std::to_string(run) + "\n");
        logRun(path, console, limits);
        const std::string log = test::readFile(path);
        ASSERT_LE(log.size(), limits.bytes) << "run " << run;
        ASSERT_LE(countRuns(log), 5) << "run " << run;
        ASSERT_TRUE(log.starts_with(kRunLogMark)) << "run " << run;
        EXPECT_EQ(log.find("secret"), std::string::npos);
        // Every run kept is whole: its last line is its end, or the note that cut it.
        std::vector<std::string> runs;
        for (const std::string& line : linesOf(log)) {
            if (line.starts_with(kRunLogMark)) runs.emplace_back();
            runs.back() += line + "\n";
        }
        for (const std::string& r : runs) {
            const bool ended = r.find("s  end of run ") != std::string::npos ||
                               r.find("left out of the log") != std::string::npos;
            EXPECT_TRUE(ended) << r;
        }
    }
    // Only the log is left in its directory: no temporary file of a trim.
    const auto entries = listDirectory(pathDir(path));
    ASSERT_TRUE(entries);
    EXPECT_EQ(entries->size(), 1u);
}

TEST(RunLogTest, StaleTemporaryOfAnInterruptedTrimIsRemoved) {
    test::TempDir tmp;
    const std::string path = joinPath({tmp.path(), kLogsDirName, kRunLogName});
    ASSERT_TRUE(makeDirectories(pathDir(path)));
    const std::string stale = path + ".1.tmp", fresh = path + ".2.tmp";
    test::writeFile(stale, mark(1));
    test::writeFile(fresh, mark(2));
    std::filesystem::last_write_time(
        fsPath(stale), std::filesystem::file_time_type::clock::now() - std::chrono::hours(2));
    logRun(path, {"one\n"}, {});
    EXPECT_FALSE(fileExists(stale)) << "left by a trim that a crash stopped";
    EXPECT_TRUE(fileExists(fresh)) << "maybe another run's trim in progress";
    EXPECT_EQ(countRuns(test::readFile(path)), 1);
}

// A log whose last line a power cut left without its end: the next run begins on a line of its
// own, whether the log is trimmed or only appended to.
TEST(RunLogTest, ARunAfterALineCutShortStartsOnALineOfItsOwn) {
    for (const bool trimmed : {false, true}) {
        test::TempDir tmp;
        const std::string path = joinPath({tmp.path(), kLogsDirName, kRunLogName});
        ASSERT_TRUE(makeDirectories(pathDir(path)));
        test::writeFile(path,
                        (trimmed ? mark(1) + mark(2) : std::string()) + mark(3) + "+1.000s  cut");
        logRun(path, {"next\n"}, {.runs = 2});
        const std::string log = test::readFile(path);
        EXPECT_TRUE(log.starts_with(mark(3) + "+1.000s  cut\n" + std::string(kRunLogMark))) << log;
        EXPECT_EQ(countRuns(log), 2) << log;
    }
}

// A log that cannot be opened or written costs the run nothing: the console is the same, and
// the next run writes the log again.
TEST(RunLogTest, ALogThatCannotBeWrittenIsGivenUp) {
    test::TempDir tmp;
    const std::string path = joinPath({tmp.path(), kLogsDirName, kRunLogName});
    ASSERT_TRUE(makeDirectories(path));  // a directory where the log should be
    testing::internal::CaptureStdout();
    beginRunLog();
    consoleWrite("still on the console\n");
    openRunLog(path, {"version: 1"});
    EXPECT_EQ(runLogPath(), "");
    consoleWrite("and this\n");
    logErrorChain("t", makeError("e"));
    endRunLog();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "still on the console\nand this\n");
    ASSERT_TRUE(removeTree(path));
    logRun(path, {"next run\n"}, {});
    EXPECT_EQ(countRuns(test::readFile(path)), 1);
}

// Console lines from several threads (the ranges of a download report from theirs) reach the
// log whole, each once.
TEST(RunLogTest, ConsoleLinesFromThreadsAreWholeInTheLog) {
    test::TempDir tmp;
    const std::string path = joinPath({tmp.path(), kLogsDirName, kRunLogName});
    constexpr int kThreads = 4, kLines = 200;
    testing::internal::CaptureStdout();
    beginRunLog();
    openRunLog(path, {});
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                consoleWrite("thread " + std::to_string(t) + " line " + std::to_string(i) + "\n");
            }
        });
    }
    for (auto& t : threads) t.join();
    endRunLog();
    testing::internal::GetCapturedStdout();
    const std::string log = test::readFile(path);
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) {
            const std::string line =
                "s  thread " + std::to_string(t) + " line " + std::to_string(i) + "\n";
            ASSERT_NE(log.find(line), std::string::npos) << line;
        }
    }
    EXPECT_EQ(countRuns(log), 1);
}

// Runs at once append to one log, each line in one write: no line is torn or lost.
TEST(RunLogTest, AppendsAtOnceDoNotTearLines) {
    // Windows writes every write of a handle opened for appending alone at the end of the file
    // (NtCreateFile: "the caller can write only to the end of the file"), as O_APPEND does;
    // Wine finds the end and writes in two steps, and lost lines here. The rule is shown by the
    // native run; the Wine scenario of two runs at once still checks that lines stay whole.
    if (test::runsUnderWine()) GTEST_SKIP() << "Wine's appends are not atomic across handles";
    test::TempDir tmp;
    const std::string path = tmp.join("shared.log");
    constexpr int kWriters = 4, kLines = 500;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            // Each writer opens the file itself, as a process of its own would.
            auto file = openFile(path, OpenMode::Append, 0644);
            ASSERT_TRUE(file);
            const std::string body(50 + w * 37, char('a' + w));
            for (int i = 0; i < kLines; ++i) {
                ASSERT_TRUE(file->write("<" + std::to_string(w) + " " + body + ">\n"));
            }
        });
    }
    for (auto& t : writers) t.join();
    const auto lines = linesOf(test::readFile(path));
    ASSERT_EQ(lines.size(), std::size_t(kWriters * kLines));
    int counts[kWriters] = {};
    for (const std::string& line : lines) {
        ASSERT_TRUE(line.size() > 3 && line.front() == '<' && line.back() == '>') << line;
        const int w = line[1] - '0';
        ASSERT_TRUE(w >= 0 && w < kWriters) << line;
        ASSERT_EQ(line,
                  "<" + std::to_string(w) + " " + std::string(50 + w * 37, char('a' + w)) + ">");
        ++counts[w];
    }
    for (int c : counts) EXPECT_EQ(c, kLines);
}

}  // namespace
}  // namespace kestrova

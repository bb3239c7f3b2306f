#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/platform.h"
#include "files/file_replace.h"
#include "process/cmd.h"
#include "process_support.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Linux refuses to open a running executable for writing (ETXTBSY) and lets it be renamed and
// removed: the target is set aside, written anew, and the set-aside copy removed.
TEST(WriteTargetFilePosixTest, ReplacesTheExeOfARunningProcess) {
    test::TempDir tmp;
    const std::string dir = tmp.join("core");
    const std::string exe = test::installArgDump(dir, "kestrova");
    ASSERT_TRUE(startDetached(exe, {"sleep"}));
    test::ArgDump dump;
    ASSERT_TRUE(test::waitForArgDump(dir, dump));
    const long pid = std::stol(dump.fields["pid"]);

    const std::string content = "new build";
    bool done = false;
    const Status st = writeTargetFile(
        exe,
        [&](std::span<char> buf) -> Result<size_t> {
            if (done) return size_t{0};
            done = true;
            std::copy(content.begin(), content.end(), buf.data());
            return content.size();
        },
        0755, 1ms);
    EXPECT_TRUE(st) << st.error().message;
    EXPECT_EQ(test::readFile(exe), content);
    for (const auto& e : fs::directory_iterator(fsPath(dir))) {
        EXPECT_EQ(fromFsPath(e.path().filename()).find(".old_"), std::string::npos);
    }
    EXPECT_TRUE(test::processAlive(pid));
    test::endProcessForTest(pid);
}

}  // namespace
}  // namespace kestrova

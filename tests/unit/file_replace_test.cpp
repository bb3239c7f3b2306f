#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "base/platform.h"
#include "files/file_replace.h"
#include "test_support.h"

namespace kestrova {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Yields `content` in pieces of at most `piece` bytes, then the end.
ReadFn stringReader(std::string content, size_t piece = 1000) {
    return [content = std::move(content), pos = size_t{0},
            piece](std::span<char> buf) mutable -> Result<size_t> {
        const size_t n = std::min({piece, buf.size(), content.size() - pos});
        std::copy_n(content.data() + pos, n, buf.data());
        pos += n;
        return n;
    };
}

bool hasSetAsideCopy(const std::string& dir) {
    for (const auto& e : fs::directory_iterator(fsPath(dir))) {
        if (fromFsPath(e.path().filename()).find(".old_") != std::string::npos) return true;
    }
    return false;
}

TEST(WriteTargetFileTest, WritesNewAndExistingTargets) {
    test::TempDir tmp;
    const std::string big(200000, 'z');  // several copy buffers
    struct Case {
        const char* name;
        const char* before;  // null: no file there
        std::string content;
    };
    const Case cases[] = {
        {"new.bin", nullptr, "fresh"},
        {"Иван's file.bin", nullptr, big},
        {"longer.bin", "a much longer old content", "short"},
        {"empty.bin", "old", ""},
    };
    for (const Case& c : cases) {
        const std::string path = tmp.join(c.name);
        if (c.before) test::writeFile(path, c.before);
        ASSERT_TRUE(writeTargetFile(path, stringReader(c.content), 0644)) << c.name;
        EXPECT_EQ(test::readFile(path), c.content) << c.name;
    }
    EXPECT_FALSE(hasSetAsideCopy(tmp.path()));
}

TEST(WriteTargetFileTest, OverwritesInPlaceKeepingTheSameFile) {
    test::TempDir tmp;
    const std::string path = tmp.join("app.asar");
    const std::string alias = tmp.join("alias");
    test::writeFile(path, "old contents");
    // A second name for the same file sees the new bytes only if no new file was made.
    fs::create_hard_link(fsPath(path), fsPath(alias));
    ASSERT_TRUE(writeTargetFile(path, stringReader("new"), 0644));
    EXPECT_EQ(test::readFile(path), "new");
    EXPECT_EQ(test::readFile(alias), "new");
}

TEST(WriteTargetFileTest, ReadErrorPassesThroughUnchanged) {
    test::TempDir tmp;
    const std::string path = tmp.join("member.dat");
    const Error failure = makeError("unexpected EOF", ErrorKind::Invalid, 42);
    int calls = 0;
    const ReadFn reader = [&](std::span<char> buf) -> Result<size_t> {
        if (calls++ == 0) {
            std::fill_n(buf.data(), 5, 'p');
            return 5;
        }
        return std::unexpected(failure);
    };
    const Status st = writeTargetFile(path, reader, 0644);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, failure.message);
    EXPECT_EQ(st.error().code, 42);
    EXPECT_EQ(st.error().kind, ErrorKind::Invalid);
    EXPECT_FALSE(st.error().cause);
    // What was written before the error stays.
    EXPECT_EQ(test::readFile(path), "ppppp");
}

TEST(WriteTargetFileTest, UnopenableTargetNamesOnlyTheFileName) {
    test::TempDir tmp;
    const std::string path = tmp.join("missing-dir/core.zip");
    const Status st = writeTargetFile(path, stringReader("x"), 0644, 1ms);
    ASSERT_FALSE(st);
    // The directory appears only through the cause, the open error.
    ASSERT_TRUE(st.error().cause);
    EXPECT_EQ(st.error().message,
              "не удалось записать файл core.zip: " + st.error().cause->message);
    EXPECT_NE(st.error().cause->message.find(path), std::string::npos);
    EXPECT_TRUE(hasKind(st.error(), ErrorKind::NotFound));
    EXPECT_FALSE(fs::exists(fsPath(path)));
}

TEST(WriteTargetFileTest, ModeWithoutOwnerWriteMakesReadOnlyFileThatCanBeReplaced) {
    test::TempDir tmp;
    const std::string path = tmp.join("readonly.cfg");
    ASSERT_TRUE(writeTargetFile(path, stringReader("first"), 0444));
    EXPECT_EQ(test::readFile(path), "first");
    EXPECT_EQ(fs::status(fsPath(path)).permissions() & fs::perms::owner_write, fs::perms::none);

    // Replacing it works where the system refuses to open it for writing (the target is set
    // aside and the set-aside copy removed), and where it does not (root on posix).
    ASSERT_TRUE(writeTargetFile(path, stringReader("second"), 0644, 1ms));
    EXPECT_EQ(test::readFile(path), "second");
    EXPECT_FALSE(hasSetAsideCopy(tmp.path()));
}

}  // namespace
}  // namespace kestrova

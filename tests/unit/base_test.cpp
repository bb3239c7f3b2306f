/*
 * Pins the results of the error, UTF, path and version helpers with exact expected values. The
 * tests share no state and call the functions directly. Those with many inputs loop over a table
 * and stream the input into the failure message, so a broken row names itself and the rows after
 * it still run. The version table is read from a file, so its rows are split and checked for shape
 * before they are compared.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/path.h"
#include "base/utf.h"
#include "base/text.h"
#include "test_support.h"

namespace kestrova {
namespace {

TEST(ErrorTest, WrapKeepsCauseAndFormatsLikePercentW) {
    const Error cause = makeError("open x: access denied", ErrorKind::Permission, 5);
    const Error wrapped = wrapError(cause, "не удалось записать файл %s: %w", "x");
    EXPECT_EQ(wrapped.message, "не удалось записать файл x: open x: access denied");
    ASSERT_TRUE(wrapped.cause);
    EXPECT_EQ(wrapped.cause->message, cause.message);
    // wrapError is given no kind here, so the match has to come from the cause.
    EXPECT_TRUE(hasKind(wrapped, ErrorKind::Permission));
    EXPECT_FALSE(hasKind(wrapped, ErrorKind::Timeout));
    // Two layers now lie above the cause, so rootCause must go past the middle one to reach it.
    EXPECT_EQ(rootCause(wrapError(wrapped, "outer: %w")).message, cause.message);
}

TEST(ErrorTest, WrapEdgeCases) {
    // An empty cause still yields the sentence with nothing after ": ".
    EXPECT_EQ(wrapError(makeError(""), "ошибка разбора JSON ответа API: %w").message,
              "ошибка разбора JSON ответа API: ");
    // "%%" stays a percent sign, and a "%w" inside an argument is not expanded.
    EXPECT_EQ(wrapError(makeError("c"), "%d%% %s: %w", 50, "%w").message, "50% %w: c");
}

TEST(UtfTest, RoundTripsAndRejects) {
    const std::string text = "C:\\Users\\Иван Петров\\✦ 𝄞";
    const auto w = utf8ToUtf16(text);
    ASSERT_TRUE(w);
    EXPECT_EQ(w->size(), 25u);  // the G clef takes a surrogate pair
    EXPECT_EQ(utf16ToUtf8(*w), text);
    EXPECT_TRUE(utf8ToUtf16("")->empty());

    // One fault per entry: an embedded NUL (the explicit length keeps it in the string), an
    // overlong slash, an encoded surrogate, a sequence cut short, a value above U+10FFFF and a
    // byte that UTF-8 does not use.
    const std::string bad[] = {std::string("a\0b", 3), "\xC0\xAF", "\xED\xA0\x80", "\xE2\x82",
                               "\xF5\x80\x80\x80",     "\xFF"};
    for (const std::string& b : bad) EXPECT_FALSE(utf8ToUtf16(b)) << testing::PrintToString(b);

    // The lossy form replaces the bad byte instead of refusing the text. The literal is split
    // because a b right after \xFF would be read as a further hex digit of the escape.
    EXPECT_EQ(utf16FromUtf8Lossy("a\xFF"
                                 "b"),
              u"a\uFFFDb");
    // A high surrogate without its partner becomes U+FFFD, which is EF BF BD in UTF-8, and the x
    // after it survives.
    EXPECT_EQ(utf16ToUtf8(u"\xD800x"), "\xEF\xBF\xBDx");
}

struct CleanCase {
    const char* in;
    const char* windows;
    const char* posix;
};

TEST(PathTest, CleanTable) {
    // Under Posix a backslash is an ordinary character, so the inputs written with backslashes
    // come back unchanged. In a/../../x the first .. cancels a and the second has nothing left to
    // cancel, so it stays; directly below a root or a share such a surplus .. is dropped.
    const CleanCase cases[] = {
        {"", ".", "."},
        {"a/b/../c", "a\\c", "a/c"},
        {"a//b/./c/", "a\\b\\c", "a/b/c"},
        {"../../x", "..\\..\\x", "../../x"},
        {"a/../../x", "..\\x", "../x"},
        {"/..", "\\", "/"},
        {"/a/../..", "\\", "/"},
        {"C:\\Users\\Иван Петров\\AppData\\Roaming\\", "C:\\Users\\Иван Петров\\AppData\\Roaming",
         "C:\\Users\\Иван Петров\\AppData\\Roaming\\"},
        {"C:\\a\\..\\..\\b", "C:\\b", "C:\\a\\..\\..\\b"},
        {"C:", "C:.", "C:"},
        {"C:..\\a", "C:..\\a", "C:..\\a"},
        {"\\\\server\\share\\x\\..\\..\\y", "\\\\server\\share\\y",
         "\\\\server\\share\\x\\..\\..\\y"},
        {"\\\\server\\share", "\\\\server\\share", "\\\\server\\share"},
        {"//server/share/a", "\\\\server\\share\\a", "/server/share/a"},
    };
    for (const CleanCase& c : cases) {
        EXPECT_EQ(cleanPath(c.in, PathStyle::Windows), c.windows) << c.in;
        EXPECT_EQ(cleanPath(c.in, PathStyle::Posix), c.posix) << c.in;
    }
}

// In the rows with trailing dots, an inner element loses a single dot but keeps two (dir. becomes
// dir, dir.. stays), while the last element loses its whole tail of dots and spaces.
TEST(PathTest, ExtendedLengthTable) {
    // What the Windows file layer hands to Win32. The extended form skips Win32's own
    // normalisation, so each row is the cleaning Win32 would have done.
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\Users\\u\\AppData\\Roaming\\.kestrova",
         "\\\\?\\C:\\Users\\u\\AppData\\Roaming\\.kestrova"},
        {"c:/Users/Иван/AppData", "\\\\?\\c:\\Users\\Иван\\AppData"},
        {"C:\\a/b\\\\c//d", "\\\\?\\C:\\a\\b\\c\\d"},
        {"C:\\a\\.\\b\\", "\\\\?\\C:\\a\\b"},
        {"C:\\a\\b\\..\\c", "\\\\?\\C:\\a\\c"},
        {"C:\\a\\b\\c\\..\\..\\..\\d", "\\\\?\\C:\\d"},
        {"C:\\..\\..\\a", "\\\\?\\C:\\a"},
        {"C:\\a\\..", "\\\\?\\C:\\"},
        {"C:\\", "\\\\?\\C:\\"},
        {"C:/", "\\\\?\\C:\\"},
        {"C:\\dir.\\file. . ", "\\\\?\\C:\\dir\\file"},
        {"C:\\dir..\\x...", "\\\\?\\C:\\dir..\\x"},
        {"C:\\a\\.hidden", "\\\\?\\C:\\a\\.hidden"},
        {"\\\\server\\share\\a\\..\\b", "\\\\?\\UNC\\server\\share\\b"},
        {"//server/share/a/", "\\\\?\\UNC\\server\\share\\a"},
        {"\\\\server\\share", "\\\\?\\UNC\\server\\share\\"},
        {"\\\\server\\share\\..\\..\\x", "\\\\?\\UNC\\server\\share\\x"},
        // Already extended, and device paths: as they are.
        {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\a\\..\\b"},
        {"\\\\?\\UNC\\server\\share\\a", "\\\\?\\UNC\\server\\share\\a"},
        {"\\\\.\\PhysicalDrive0", "\\\\.\\PhysicalDrive0"},
        {"\\\\.\\pipe\\name", "\\\\.\\pipe\\name"},
        {"\\??\\C:\\a", "\\??\\C:\\a"},
        // Relative forms depend on a current directory: left to Win32.
        {"a\\b\\..\\c", "a\\b\\..\\c"},
        {"..\\x", "..\\x"},
        {"\\rooted\\x", "\\rooted\\x"},
        {"C:relative", "C:relative"},
        {"\\\\server", "\\\\server"},
        {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(extendedLengthPath(in), want) << in;
    // A path far past MAX_PATH keeps every element.
    std::string deep = "C:\\Users\\u";
    // Forty elements of 13 characters after a start of 10 give 530 characters, against a MAX_PATH
    // of 260. The path is already clean, so the result may differ by the prefix alone.
    for (int i = 0; i < 40; ++i) deep += "\\node_modules";
    EXPECT_EQ(extendedLengthPath(deep), "\\\\?\\" + deep);
}

TEST(PathTest, JoinBaseDirAndVolumes) {
    constexpr auto W = PathStyle::Windows;
    EXPECT_EQ(joinPath({"C:\\Users\\u\\AppData\\Roaming\\", ".kestrova"}, W),
              "C:\\Users\\u\\AppData\\Roaming\\.kestrova");
    // An empty first element is skipped; it must not turn the result into a rooted path.
    EXPECT_EQ(joinPath({"", "AppData", "Roaming", ".kestrova"}, W), "AppData\\Roaming\\.kestrova");
    // With only empty elements the result is empty, whereas cleanPath turns an empty path into a
    // dot.
    EXPECT_EQ(joinPath({"", ""}, W), "");
    EXPECT_EQ(joinPath({"C:\\core", "..", "x"}, W), "C:\\x");
    EXPECT_EQ(joinPath({"/data", "core", "kestrova.exe"}, PathStyle::Posix),
              "/data/core/kestrova.exe");

    EXPECT_EQ(volumeNameLength("C:\\x", W), 2u);
    // The volume is the server and share together: 2 + 3 + 1 + 5 = 11 characters. A server without
    // a share, as in the next check, is no volume.
    EXPECT_EQ(volumeNameLength("\\\\srv\\share\\x", W), 11u);
    EXPECT_EQ(volumeNameLength("\\\\srv", W), 0u);
    EXPECT_EQ(volumeNameLength("C:\\x", PathStyle::Posix), 0u);
    EXPECT_TRUE(isAbsolutePath("C:\\x", W));
    EXPECT_TRUE(isAbsolutePath("\\\\srv\\share\\x", W));
    // A drive without a root separator, or a root without a drive, still depends on the current
    // directory or drive.
    EXPECT_FALSE(isAbsolutePath("C:x", W));
    EXPECT_FALSE(isAbsolutePath("\\x", W));
    EXPECT_FALSE(isAbsolutePath("x/y", PathStyle::Posix));

    EXPECT_EQ(pathBase("C:\\data\\core\\kestrova.exe", W), "kestrova.exe");
    EXPECT_EQ(pathBase("C:\\data\\core\\", W), "core");
    EXPECT_EQ(pathDir("C:\\data\\core\\kestrova.exe", W), "C:\\data\\core");
    // The separator after the drive stays, since C: alone would mean a relative path on that
    // drive.
    EXPECT_EQ(pathDir("C:\\kestrova.exe", W), "C:\\");
    EXPECT_EQ(pathDir("kestrova.exe", W), ".");
    EXPECT_EQ(pathDir("/opt/x/kestrova.exe", PathStyle::Posix), "/opt/x");
}

}  // namespace
}  // namespace kestrova

namespace kestrova {
namespace {

// The table is shared with the publisher's tests (tests/tools/publish_test.py).
TEST(TextTest, VersionOrder) {
    const std::string table =
        test::readFile(KESTROVA_TEST_SOURCE_DIR "/tests/fixtures/release/version_order.txt");
    size_t rows = 0;
    for (const std::string& line : test::tableRows(table)) {
        // A row is a|b|result. For 1.2|1.10|-1 the bars are at 3 and 8, so b is the 4 characters
        // from index 4. A row with one bar finds it twice, and a row with none gets npos twice;
        // both stop the test here.
        const size_t bar1 = line.find('|'), bar2 = line.rfind('|');
        ASSERT_NE(bar1, bar2) << line;
        const std::string a = line.substr(0, bar1), b = line.substr(bar1 + 1, bar2 - bar1 - 1);
        const std::string wantText = line.substr(bar2 + 1);
        const std::optional<int> want =
            wantText == "none" ? std::nullopt : std::optional<int>(std::stoi(wantText));
        EXPECT_EQ(compareVersions(a, b), want) << a << " vs " << b;
        // Swapping the arguments must flip the sign. A pair with no order has no sign to flip and
        // is checked one way only.
        if (want) {
            EXPECT_EQ(compareVersions(b, a), -*want) << b << " vs " << a;
        }
        ++rows;
    }
    // An empty table would otherwise pass without comparing anything.
    EXPECT_GT(rows, 0u);
}

}  // namespace
}  // namespace kestrova

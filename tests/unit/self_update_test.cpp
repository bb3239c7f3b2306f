#include <gtest/gtest.h>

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

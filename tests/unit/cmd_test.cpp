/*
 * Checks how arguments are quoted one by one and then joined into a Windows command line, the
 * program path being quoted by the same rules.
 */
#include <gtest/gtest.h>

#include "process/cmd.h"

namespace kestrova {
namespace {

// Backslashes are doubled only before a quote: two before an inner quote become five, four for
// themselves and one for the quote.
TEST(CmdTest, QuoteWindowsArgTable) {
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\dir with blank\\", "\"C:\\dir with blank\\\\\""},
        {"back\\\\\"quote", "\"back\\\\\\\\\\\"quote\""},
        {"C:\\no\\blank\\", "C:\\no\\blank\\"},
        {"Иван Петров", "\"Иван Петров\""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(quoteWindowsArg(in), out) << in;
}

TEST(CmdTest, CommandLine) {
    EXPECT_EQ(buildCommandLine("C:\\Users\\Иван Петров\\core\\kestrova.exe", {}),
              "\"C:\\Users\\Иван Петров\\core\\kestrova.exe\"");
    EXPECT_EQ(buildCommandLine("C:\\k.exe", {"a b", "x\"y", "--flag"}),
              "C:\\k.exe \"a b\" \"x\\\"y\" --flag");
}

}  // namespace
}  // namespace kestrova

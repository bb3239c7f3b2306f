#pragma once
// The argdump helper's answer to the version query, carried at the end of its own file: a
// published "build" for the self-update tests is the helper with "\n<mark><answer>\n" appended,
// where the answer is the version to print in a version line, or "hang" for a program that
// never answers. Without that ending the helper does not answer the query (it records its
// arguments like any other start).
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrova::test {

inline constexpr std::string_view kVersionAnswerMark = "kestrova-test-version-answer:";

// The file's content with the answer appended.
inline std::string withVersionAnswer(std::string program, std::string_view answer) {
    return program + "\n" + std::string(kVersionAnswerMark) + std::string(answer) + "\n";
}

// The answer at the end of `content`, or "" when it has none. (The mark also stands in the
// helper's own data, followed by a NUL there, never by a line end at the file's end.)
inline std::string versionAnswerOf(std::string_view content) {
    if (!content.ends_with('\n')) return {};
    const size_t at = content.rfind(kVersionAnswerMark);
    if (at == std::string_view::npos) return {};
    const std::string_view answer = content.substr(
        at + kVersionAnswerMark.size(), content.size() - 1 - at - kVersionAnswerMark.size());
    if (answer.empty() ||
        answer.find_first_of(std::string_view("\n\0", 2)) != std::string_view::npos) {
        return {};
    }
    return std::string(answer);
}

// The version line the helper prints for `version`, as a build of that version would.
inline std::string versionLineFor(std::string_view version) {
    return "Kestrova Bootstrapper v" + std::string(version) + " (built 2026-01-01T00:00:00Z)\n";
}

}  // namespace kestrova::test

#include "process/cmd.h"

namespace kestrova {

std::string quoteWindowsArg(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\"") == std::string_view::npos) {
        return std::string(arg);
    }
    // Backslashes are literal unless they precede a double quote: then each one is doubled,
    // and so are those before the closing quote.
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');
            out += '"';
        } else {
            out.append(backslashes, '\\');
            out += c;
        }
        backslashes = 0;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string buildCommandLine(std::string_view program, const std::vector<std::string>& args) {
    // The program name is read by simpler rules (up to the next quote), so it is only wrapped.
    std::string line;
    if (program.find_first_of(" \t") != std::string_view::npos) {
        line = "\"" + std::string(program) + "\"";
    } else {
        line = std::string(program);
    }
    for (const std::string& a : args) {
        line += ' ';
        line += quoteWindowsArg(a);
    }
    return line;
}

}  // namespace kestrova

#pragma once
// The error report: a console line, then a modal error box. Texts are UTF-8.
#include <string_view>

namespace kestrova {

// Writes "[title] text\n" to standard output, then shows the box; returns when it is closed.
// A `boxFooter` (where the run log is) ends the box's text after an empty line; the console
// line goes without it.
void showErrorMessage(std::string_view title, std::string_view text,
                      std::string_view boxFooter = {});

// The box alone (MessageBoxW, MB_ICONERROR, no owner). A text holding a NUL is passed as a
// null pointer; a box that cannot be shown is not reported.
void showNativeError(std::string_view title, std::string_view text);

}  // namespace kestrova

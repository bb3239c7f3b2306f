/*
 * Changes this process's environment through the Win32 API and tells Wine from Windows by an ntdll
 * export.
 */
#include <windows.h>

#include "base/wide_windows.h"
#include "env_support.h"

namespace kestrova::test {

void setEnvVar(const char* name, const std::optional<std::string>& value) {
    const auto wname = toWide(name);
    if (!wname) return;
    if (value) {
        const auto wvalue = toWide(*value);
        // A value that fails conversion is set as empty, since a null pointer would delete the
        // variable.
        SetEnvironmentVariableW(wname->c_str(), wvalue ? wvalue->c_str() : L"");
    } else {
        SetEnvironmentVariableW(wname->c_str(), nullptr);
    }
}

bool runsUnderWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace kestrova::test

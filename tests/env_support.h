#pragma once
#include <optional>
#include <string>

namespace kestrova::test {

// Sets (or, with nullopt, removes) an environment variable for this process.
void setEnvVar(const char* name, const std::optional<std::string>& value);

// True when the Windows test binary runs under Wine (ntdll exports wine_get_version).
bool runsUnderWine();

// Restores the variable's value when the scope ends.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::optional<std::string>& value);
    ~ScopedEnv();

  private:
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace kestrova::test

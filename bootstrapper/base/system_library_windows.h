#pragma once
// Libraries of the system folder, loaded at run time so that nothing beside the program's exe
// (a Downloads folder) can stand in for them.
#include <windows.h>

#include <atomic>
#include <type_traits>

namespace kestrova {

// Loads a library from the system folder only (LOAD_LIBRARY_SEARCH_SYSTEM32 where kernel32 has
// AddDllDirectory; on Windows 7 without the loader update the full path under the system folder,
// never a bare name). The module stays loaded for the process; null on failure.
HMODULE loadSystemLibrary(const wchar_t* name);
// The same with the loader's choice given: `searchFlags` false takes the full path (tests).
HMODULE loadSystemLibrary(const wchar_t* name, bool searchFlags);

// Narrows the DLL search of the whole process to the system folder, so that DLLs that system
// DLLs load by name on our behalf cannot come from the exe's folder or the current directory.
// Call first in the entry point. SetDefaultDllDirectories is looked up (Windows 7 has it only
// with the loader update); without it, the current directory at least leaves the search.
void restrictDllSearch();

namespace detail {

// The call operator of LazyProc<Fn>, declared with Fn's own parameter types so that arguments
// convert as in a direct call (NULL or 0 for a pointer). The call goes through Fn itself, which
// keeps the calling convention.
template <class Self, class R, class... P>
struct ProcCall {
    R operator()(P... args) const {
        const auto fn = static_cast<const Self&>(*this).resolve();
        if (!fn) {
            if constexpr (std::is_void_v<R>) {
                return;
            } else if constexpr (Self::kMissingResult == 0) {
                return R{};
            } else {
                return static_cast<R>(Self::kMissingResult);
            }
        }
        return fn(args...);
    }
};

// Deduced, not matched by a partial specialisation: GCC drops the calling convention there.
template <class Self, class R, class... P>
ProcCall<Self, R, P...> procCallFor(R(WINAPI*)(P...));

}  // namespace detail

// One function of a system library, bound by library and name. A table of these is
// constant-initialised with the program, which only records library and name; each function is
// looked up the first time it is called. A function that cannot be found does nothing and
// returns `Missing` (zero unless given), with the loader's error (or ERROR_PROC_NOT_FOUND) as
// the last error, so a caller that reports GetLastError() after a failed call names the cause.
// A function whose zero means success (an NTSTATUS) names a failure value as `Missing`.
template <class Fn, long Missing = 0>
class LazyProc : public decltype(detail::procCallFor<LazyProc<Fn, Missing>>(Fn{})) {
  public:
    static constexpr long kMissingResult = Missing;

    constexpr LazyProc(const wchar_t* library, const char* name) : library_(library), name_(name) {}
    LazyProc(const LazyProc&) = delete;
    LazyProc& operator=(const LazyProc&) = delete;

    Fn resolve() const {
        void* p = address_.load(std::memory_order_acquire);
        if (!p) {
            HMODULE module = loadSystemLibrary(library_);
            p = module ? reinterpret_cast<void*>(GetProcAddress(module, name_)) : nullptr;
            if (!p) {
                if (GetLastError() == ERROR_SUCCESS) SetLastError(ERROR_PROC_NOT_FOUND);
                return nullptr;
            }
            address_.store(p, std::memory_order_release);  // a racing lookup finds the same
        }
        return reinterpret_cast<Fn>(p);
    }

  private:
    const wchar_t* library_;
    const char* name_;
    mutable std::atomic<void*> address_{nullptr};
};

}  // namespace kestrova

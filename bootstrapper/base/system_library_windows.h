#pragma once
// Libraries of the system folder, loaded at run time so that nothing beside the program's exe
// (a Downloads folder) can stand in for them.
#include <windows.h>

#include <atomic>
#include <type_traits>
#include <utility>

namespace kestrova {

// Loads a library from the system folder only (LOAD_LIBRARY_SEARCH_SYSTEM32; on Windows 7
// without the loader update that flag is refused, and the full path under the system folder is
// used, never a bare name). The module stays loaded for the process; null on failure.
HMODULE loadSystemLibrary(const wchar_t* name);

// One function of a system library, bound by library and name. A table of these is
// constant-initialised with the program, which only records library and name; each function is
// looked up the first time it is called. A function that cannot be found does nothing and
// returns zero (callers that must know ask resolve()).
template <class Fn>
class LazyProc {
  public:
    constexpr LazyProc(const wchar_t* library, const char* name) : library_(library), name_(name) {}
    LazyProc(const LazyProc&) = delete;
    LazyProc& operator=(const LazyProc&) = delete;

    template <class... Args>
    auto operator()(Args&&... args) const
        -> decltype(std::declval<Fn>()(std::forward<Args>(args)...)) {
        using Result = decltype(std::declval<Fn>()(std::forward<Args>(args)...));
        const Fn fn = resolve();
        if (!fn) {
            if constexpr (std::is_void_v<Result>) {
                return;
            } else {
                return Result{};
            }
        }
        return fn(std::forward<Args>(args)...);
    }

    Fn resolve() const {
        void* p = address_.load(std::memory_order_acquire);
        if (!p) {
            HMODULE module = loadSystemLibrary(library_);
            p = module ? reinterpret_cast<void*>(GetProcAddress(module, name_)) : nullptr;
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

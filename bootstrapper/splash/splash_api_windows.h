#pragma once
// The Win32 functions of the splash, each bound by name to the library it comes from. The
// table is constant-initialised with the program, which only records library and name; each
// function is looked up in its library the first time it is called. A function that cannot be
// found does nothing and returns zero, so the splash fails silently as the rest of it does.
#include <windows.h>

#include <atomic>
#include <type_traits>
#include <utility>

namespace kestrova {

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
            // From the system directory only; the module stays loaded for the process.
            HMODULE module = LoadLibraryExW(library_, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
            if (!module && GetLastError() == ERROR_INVALID_PARAMETER) {
                // Windows 7 without the update that brought the flag: these are known system
                // libraries, which the loader takes from the system directory in any case.
                module = LoadLibraryW(library_);
            }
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

#define KESTROVA_SPLASH_PROC(library, fn) \
    LazyProc<decltype(&::fn)> fn {        \
        library, #fn                      \
    }

struct SplashApi {
    // user32.dll
    KESTROVA_SPLASH_PROC(L"user32.dll", RegisterClassExW);
    KESTROVA_SPLASH_PROC(L"user32.dll", CreateWindowExW);
    KESTROVA_SPLASH_PROC(L"user32.dll", DefWindowProcW);
    KESTROVA_SPLASH_PROC(L"user32.dll", ShowWindow);
    KESTROVA_SPLASH_PROC(L"user32.dll", UpdateWindow);
    KESTROVA_SPLASH_PROC(L"user32.dll", DestroyWindow);
    KESTROVA_SPLASH_PROC(L"user32.dll", PostMessageW);
    KESTROVA_SPLASH_PROC(L"user32.dll", PeekMessageW);
    KESTROVA_SPLASH_PROC(L"user32.dll", TranslateMessage);
    KESTROVA_SPLASH_PROC(L"user32.dll", DispatchMessageW);
    KESTROVA_SPLASH_PROC(L"user32.dll", GetSystemMetrics);
    KESTROVA_SPLASH_PROC(L"user32.dll", PostQuitMessage);
    KESTROVA_SPLASH_PROC(L"user32.dll", BeginPaint);
    KESTROVA_SPLASH_PROC(L"user32.dll", EndPaint);
    KESTROVA_SPLASH_PROC(L"user32.dll", InvalidateRect);
    KESTROVA_SPLASH_PROC(L"user32.dll", DrawTextW);
    KESTROVA_SPLASH_PROC(L"user32.dll", SetWindowPos);
    KESTROVA_SPLASH_PROC(L"user32.dll", GetDC);
    KESTROVA_SPLASH_PROC(L"user32.dll", ReleaseDC);
    // gdi32.dll
    KESTROVA_SPLASH_PROC(L"gdi32.dll", CreateSolidBrush);
    KESTROVA_SPLASH_PROC(L"gdi32.dll", CreatePen);
    KESTROVA_SPLASH_PROC(L"gdi32.dll", SelectObject);
    KESTROVA_SPLASH_PROC(L"gdi32.dll", DeleteObject);
    KESTROVA_SPLASH_PROC(L"gdi32.dll", SetBkMode);
    KESTROVA_SPLASH_PROC(L"gdi32.dll", SetTextColor);
    KESTROVA_SPLASH_PROC(L"gdi32.dll", CreateFontW);
    KESTROVA_SPLASH_PROC(L"gdi32.dll", StretchDIBits);
    KESTROVA_SPLASH_PROC(L"gdi32.dll", RoundRect);
    KESTROVA_SPLASH_PROC(L"gdi32.dll", CreateCompatibleDC);
    KESTROVA_SPLASH_PROC(L"gdi32.dll", CreateCompatibleBitmap);
    KESTROVA_SPLASH_PROC(L"gdi32.dll", BitBlt);
    KESTROVA_SPLASH_PROC(L"gdi32.dll", DeleteDC);
    // kernel32.dll
    KESTROVA_SPLASH_PROC(L"kernel32.dll", GetModuleHandleW);
};

#undef KESTROVA_SPLASH_PROC

// Bound when the program starts (constant initialisation: no code runs before main).
inline constinit const SplashApi splashApi{};

}  // namespace kestrova

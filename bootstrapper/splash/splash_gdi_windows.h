#pragma once
// Owners for the GDI objects of the splash: each releases its object on every way out, so no
// path of the window thread or of a paint leaks a device context, bitmap, brush, pen or font.
#include <windows.h>

#include <utility>

#include "splash/splash_api_windows.h"

namespace kestrova {

// A brush, pen, bitmap or font; DeleteObject when it goes.
template <class H>
class GdiObject {
  public:
    GdiObject() = default;
    explicit GdiObject(H h) : h_(h) {}
    GdiObject(GdiObject&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    GdiObject& operator=(GdiObject&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    GdiObject(const GdiObject&) = delete;
    GdiObject& operator=(const GdiObject&) = delete;
    ~GdiObject() { reset(); }

    H get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr; }
    void reset() {
        if (h_) splashApi.DeleteObject(h_);
        h_ = nullptr;
    }

  private:
    H h_ = nullptr;
};

// A memory device context from CreateCompatibleDC; DeleteDC when it goes.
class MemoryDC {
  public:
    MemoryDC() = default;
    explicit MemoryDC(HDC dc) : dc_(dc) {}
    MemoryDC(MemoryDC&& o) noexcept : dc_(std::exchange(o.dc_, nullptr)) {}
    MemoryDC& operator=(MemoryDC&& o) noexcept {
        if (this != &o) {
            reset();
            dc_ = std::exchange(o.dc_, nullptr);
        }
        return *this;
    }
    MemoryDC(const MemoryDC&) = delete;
    MemoryDC& operator=(const MemoryDC&) = delete;
    ~MemoryDC() { reset(); }

    HDC get() const { return dc_; }
    explicit operator bool() const { return dc_ != nullptr; }
    void reset() {
        if (dc_) splashApi.DeleteDC(dc_);
        dc_ = nullptr;
    }

  private:
    HDC dc_ = nullptr;
};

// An object selected into a device context; the previous one is selected back when it goes.
// Selecting nothing (a null object) leaves the context as it is.
class Selection {
  public:
    Selection() = default;
    Selection(HDC dc, HGDIOBJ obj) {
        if (dc && obj) {
            dc_ = dc;
            previous_ = splashApi.SelectObject(dc, obj);
        }
    }
    Selection(Selection&& o) noexcept
        : dc_(std::exchange(o.dc_, nullptr)), previous_(std::exchange(o.previous_, nullptr)) {}
    Selection& operator=(Selection&& o) noexcept {
        if (this != &o) {
            reset();
            dc_ = std::exchange(o.dc_, nullptr);
            previous_ = std::exchange(o.previous_, nullptr);
        }
        return *this;
    }
    Selection(const Selection&) = delete;
    Selection& operator=(const Selection&) = delete;
    ~Selection() { reset(); }

    HGDIOBJ previous() const { return previous_; }
    void reset() {
        if (dc_ && previous_) splashApi.SelectObject(dc_, previous_);
        dc_ = nullptr;
        previous_ = nullptr;
    }

  private:
    HDC dc_ = nullptr;
    HGDIOBJ previous_ = nullptr;
};

// The screen's device context from GetDC(NULL); ReleaseDC when it goes.
class ScreenDC {
  public:
    ScreenDC() : dc_(splashApi.GetDC(nullptr)) {}
    ScreenDC(const ScreenDC&) = delete;
    ScreenDC& operator=(const ScreenDC&) = delete;
    ~ScreenDC() {
        if (dc_) splashApi.ReleaseDC(nullptr, dc_);
    }
    HDC get() const { return dc_; }

  private:
    HDC dc_;
};

// BeginPaint ... EndPaint; EndPaint only when BeginPaint gave a device context.
class PaintScope {
  public:
    explicit PaintScope(HWND hwnd) : hwnd_(hwnd), dc_(splashApi.BeginPaint(hwnd, &ps_)) {}
    PaintScope(const PaintScope&) = delete;
    PaintScope& operator=(const PaintScope&) = delete;
    ~PaintScope() {
        if (dc_) splashApi.EndPaint(hwnd_, &ps_);
    }
    HDC get() const { return dc_; }

  private:
    HWND hwnd_;
    PAINTSTRUCT ps_{};
    HDC dc_;
};

}  // namespace kestrova

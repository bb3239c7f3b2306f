// One splash frame: composed off screen in layer order and copied to the window in one BitBlt,
// so fast updates do not flicker. Every object made here is released on every way out.
#include <windows.h>

#include <string>

#include "base/utf.h"
#include "splash/splash.h"
#include "splash/splash_api_windows.h"
#include "splash/splash_frame.h"
#include "splash/splash_gdi_windows.h"

namespace kestrova {

namespace {

void drawRounded(HDC dc, const SplashRect& r, int corner, std::uint32_t fill,
                 std::uint32_t outline) {
    const GdiObject<HBRUSH> brush(splashApi.CreateSolidBrush(fill));
    const GdiObject<HPEN> pen(splashApi.CreatePen(PS_SOLID, 1, outline));
    const Selection withBrush(dc, brush.get());
    const Selection withPen(dc, pen.get());
    splashApi.RoundRect(dc, r.left, r.top, r.right, r.bottom, corner, corner);
}

// A text with its one-pixel black shadow, shadow first.
void drawShadowedText(HDC dc, const std::u16string& text, const SplashRect& shadow,
                      const SplashRect& face, std::uint32_t colour, unsigned flags) {
    const auto* chars = reinterpret_cast<const wchar_t*>(text.data());
    const int length = static_cast<int>(text.size());
    RECT r{shadow.left, shadow.top, shadow.right, shadow.bottom};
    splashApi.SetTextColor(dc, kTextShadow);
    splashApi.DrawTextW(dc, chars, length, &r, flags);
    r = {face.left, face.top, face.right, face.bottom};
    splashApi.SetTextColor(dc, colour);
    splashApi.DrawTextW(dc, chars, length, &r, flags);
}

// Selects fonts one after another and selects the context's own font back at the end. A font
// that could not be made (0) is left out.
class FontScope {
  public:
    explicit FontScope(HDC dc) : dc_(dc) {}
    FontScope(const FontScope&) = delete;
    FontScope& operator=(const FontScope&) = delete;
    ~FontScope() {
        if (previous_) splashApi.SelectObject(dc_, previous_);
    }
    void use(std::uintptr_t font) {
        if (!font) return;
        HGDIOBJ before = splashApi.SelectObject(dc_, reinterpret_cast<HGDIOBJ>(font));
        if (!previous_) previous_ = before;
    }

  private:
    HDC dc_;
    HGDIOBJ previous_ = nullptr;
};

}  // namespace

void SplashUI::paintWindow(std::uintptr_t hwndValue) {
    HWND hwnd = reinterpret_cast<HWND>(hwndValue);
    const int w = width, h = height;
    const PaintScope paint(hwnd);
    if (!paint.get()) return;
    const MemoryDC memDC(splashApi.CreateCompatibleDC(paint.get()));
    if (!memDC) return;
    const GdiObject<HBITMAP> memBitmap(splashApi.CreateCompatibleBitmap(paint.get(), w, h));
    if (!memBitmap) return;
    const Selection frame(memDC.get(), memBitmap.get());
    HDC dc = memDC.get();
    const SplashLayout layout = splashLayout(w, h);

    if (bgDC) splashApi.BitBlt(dc, 0, 0, w, h, reinterpret_cast<HDC>(bgDC), 0, 0, SRCCOPY);
    splashApi.SetBkMode(dc, TRANSPARENT);
    drawRounded(dc, layout.panel, kPanelCorner, kPanelFill, kPanelOutline);

    // Copied together under the lock, drawn after it: one update's percent with its status.
    const SplashSnapshot snap = snapshotProgress(*this);
    {
        FontScope fonts(dc);
        fonts.use(hFontNormal);
        // Lossy: a status that is not clean UTF-8 still shows, with replacement marks.
        drawShadowedText(dc, utf16FromUtf8Lossy(splashStatusLine(snap.status)), layout.statusShadow,
                         layout.statusText, kStatusColour, kStatusTextFlags);
        fonts.use(hFontBold);
        drawShadowedText(dc, utf16FromUtf8Lossy(splashPercentText(snap.percent)),
                         layout.percentShadow, layout.percentText, kPercentColour,
                         kPercentTextFlags);
    }

    drawRounded(dc, layout.track, kBarCorner, kTrackFill, kTrackOutline);
    if (const int fillRight = progressFillRight(w, snap.percent); fillRight > 0) {
        const SplashRect fill{layout.track.left, layout.track.top, fillRight, layout.track.bottom};
        drawRounded(dc, fill, kBarCorner, kProgressFill, kProgressOutline);
    }

    splashApi.BitBlt(paint.get(), 0, 0, w, h, dc, 0, 0, SRCCOPY);
}

}  // namespace kestrova

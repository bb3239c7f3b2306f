#pragma once
// What one splash frame looks like, apart from drawing it: the layout of the status panel, the
// colours, the texts and the progress fill. Kept free of Win32 so it can be checked anywhere.
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrova {

struct SplashRect {
    int left, top, right, bottom;
    friend bool operator==(const SplashRect&, const SplashRect&) = default;
};

struct SplashPoint {
    int x, y;
    friend bool operator==(const SplashPoint&, const SplashPoint&) = default;
};

// A colour as Win32's COLORREF holds it: 0x00BBGGRR.
constexpr std::uint32_t splashRgb(int r, int g, int b) {
    return static_cast<std::uint32_t>(r) | static_cast<std::uint32_t>(g) << 8 |
           static_cast<std::uint32_t>(b) << 16;
}

inline constexpr std::uint32_t kSplashBackdrop = splashRgb(4, 2, 6);  // behind the image
inline constexpr std::uint32_t kPanelFill = splashRgb(20, 10, 16);
inline constexpr std::uint32_t kPanelOutline = splashRgb(122, 32, 90);
inline constexpr std::uint32_t kTextShadow = splashRgb(0, 0, 0);
inline constexpr std::uint32_t kStatusColour = splashRgb(255, 232, 243);
inline constexpr std::uint32_t kPercentColour = splashRgb(192, 132, 252);
inline constexpr std::uint32_t kTrackFill = splashRgb(8, 2, 6);
inline constexpr std::uint32_t kTrackOutline = splashRgb(154, 24, 90);
inline constexpr std::uint32_t kProgressFill = splashRgb(192, 132, 252);
inline constexpr std::uint32_t kProgressOutline = splashRgb(168, 85, 247);

inline constexpr int kPanelCorner = 14;  // corner ellipse, both axes
inline constexpr int kBarCorner = 8;
inline constexpr int kMinFillWidth = 6;

// DrawTextW flags: DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS, and
// DT_RIGHT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX.
inline constexpr unsigned kStatusTextFlags = 0x8824;
inline constexpr unsigned kPercentTextFlags = 0x0826;

// Every rectangle of a frame of w x h, in client coordinates.
struct SplashLayout {
    SplashRect panel;
    SplashRect statusShadow;
    SplashRect statusText;
    SplashRect percentShadow;
    SplashRect percentText;
    SplashRect track;
    // The band that a progress update repaints; it encloses the panel.
    SplashRect progressBand;
};
SplashLayout splashLayout(int w, int h);

// The right edge of the progress fill for a percent, or 0 when no fill is drawn (percent 0 or
// below). At least kMinFillWidth wide, never past the track's right end.
int progressFillRight(int w, int percent);

// The window's top-left corner centred on a screen; the halving truncates toward zero, so a
// screen smaller than the window gives a negative position.
SplashPoint splashWindowOrigin(int screenW, int screenH, int w, int h);

// The status line to draw: the stored status, or the default text while it is empty.
std::string_view splashStatusLine(std::string_view status);

// The percentage text, "%d%%".
std::string splashPercentText(int percent);

}  // namespace kestrova

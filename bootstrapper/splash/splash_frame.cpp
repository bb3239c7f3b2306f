/*
 * Computes the geometry and texts of a splash frame from plain numbers and strings, keeping no
 * state between calls.
 */
#include "splash/splash_frame.h"

#include "base/strfmt.h"
#include "splash/splash.h"

namespace kestrova {

SplashLayout splashLayout(int w, int h) {
    // Each shadow rectangle is its text rectangle moved one pixel right and down; change the two
    // together.
    return {
        .panel = {24, h - 90, w - 24, h - 18},
        .statusShadow = {41, h - 79, w - 103, h - 57},
        .statusText = {40, h - 80, w - 104, h - 58},
        .percentShadow = {w - 98, h - 79, w - 39, h - 57},
        .percentText = {w - 99, h - 80, w - 40, h - 58},
        .track = {40, h - 50, w - 40, h - 40},
        .progressBand = {20, h - 100, w - 20, h - 10},
    };
}

int progressFillRight(int w, int percent) {
    if (percent <= 0) return 0;
    // At w = 480 the track is 400 wide: 50 percent gives right edge 240, 1 percent is widened from
    // 4 to 6 and gives 46, and 120 percent is cut to 440.
    int width = ((w - 80) * percent) / 100;
    if (width < kMinFillWidth) width = kMinFillWidth;
    const int right = 40 + width;
    return right > w - 40 ? w - 40 : right;
}

SplashPoint splashWindowOrigin(int screenW, int screenH, int w, int h) {
    // C++ integer division truncates toward zero, as the placement wants.
    return {(screenW - w) / 2, (screenH - h) / 2};
}

std::string_view splashStatusLine(std::string_view status) {
    return status.empty() ? kDefaultSplashStatus : status;
}

std::string splashPercentText(int percent) {
    return strfmt("%d%%", percent);
}

}  // namespace kestrova

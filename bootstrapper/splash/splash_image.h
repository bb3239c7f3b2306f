#pragma once
// The splash background: the JPEG built into the program and its decoding into the 32-bit
// top-down pixel rows that the window thread hands to StretchDIBits.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrova {

// The starfield JPEG (resources/splash_bg.jpg), embedded when the program is built.
std::span<const std::uint8_t> splashBackgroundJpeg();

struct SplashPixels {
    int width = 0;
    int height = 0;
    // width * height pixels, rows from the top down, each pixel blue, green, red, 255.
    std::vector<std::uint8_t> bgra;
};

// Decodes a JPEG; nothing for empty or undecodable bytes or an image without pixels.
std::optional<SplashPixels> decodeSplashImage(std::span<const std::uint8_t> jpeg);

}  // namespace kestrova

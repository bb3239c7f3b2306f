/*
 * Turns the embedded JPEG bytes into pixels in the byte order that a 32-bit Windows bitmap
 * expects. The decoder yields packed red, green, blue triples, which are copied into a buffer
 * owned by the result. Failure is reported as an empty optional, never as a partial image.
 */
#include "splash/splash_image.h"

#include <climits>
#include <cstddef>

// The decoder's functions stay private to this unit, so nothing else can clash with them.
#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_JPEG
#define STBI_NO_STDIO
#define STBI_NO_HDR
#define STBI_NO_LINEAR
#include <stb/stb_image.h>

namespace kestrova {

extern const unsigned char kSplashBackgroundJpeg[];
extern const std::size_t kSplashBackgroundJpegSize;

std::span<const std::uint8_t> splashBackgroundJpeg() {
    return {kSplashBackgroundJpeg, kSplashBackgroundJpegSize};
}

std::optional<SplashPixels> decodeSplashImage(std::span<const std::uint8_t> jpeg) {
    // The decoder takes its length as an int, so a larger size must be refused before the cast.
    if (jpeg.empty() || jpeg.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    int w = 0, h = 0, channels = 0;
    stbi_uc* rgb =
        stbi_load_from_memory(jpeg.data(), static_cast<int>(jpeg.size()), &w, &h, &channels, 3);
    if (rgb == nullptr) return std::nullopt;
    std::optional<SplashPixels> out;
    if (w > 0 && h > 0) {
        out.emplace();
        out->width = w;
        out->height = h;
        const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
        out->bgra.resize(n * 4);
        for (std::size_t i = 0; i < n; ++i) {
            // Red and blue swap places: pixel 1 reads bytes 3 to 5 and writes bytes 4 to 7.
            out->bgra[i * 4 + 0] = rgb[i * 3 + 2];
            out->bgra[i * 4 + 1] = rgb[i * 3 + 1];
            out->bgra[i * 4 + 2] = rgb[i * 3 + 0];
            out->bgra[i * 4 + 3] = 255;
        }
    }
    stbi_image_free(rgb);
    return out;
}

}  // namespace kestrova

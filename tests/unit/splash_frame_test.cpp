/*
 * Checks the splash window's geometry, texts and background image without opening a window. The
 * layout functions turn a window or screen size into exact pixel positions, so the expected
 * numbers double as a description of the design at 640 by 360. The image tests first compare the
 * embedded bytes with the resource file, then decode them and look at size and colour order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "splash/splash.h"
#include "splash/splash_frame.h"
#include "splash/splash_image.h"
#include "test_support.h"

namespace kestrova {
namespace {

// The panel keeps 24 pixels from the left and right edges. Each shadow is its text rectangle moved
// by one pixel right and down, and the track spans 560 pixels, from 40 to 600.
TEST(SplashFrameTest, LayoutAtFullSize) {
    const SplashLayout l = splashLayout(640, 360);
    EXPECT_EQ(l.panel, (SplashRect{24, 270, 616, 342}));
    EXPECT_EQ(l.statusShadow, (SplashRect{41, 281, 537, 303}));
    EXPECT_EQ(l.statusText, (SplashRect{40, 280, 536, 302}));
    EXPECT_EQ(l.percentShadow, (SplashRect{542, 281, 601, 303}));
    EXPECT_EQ(l.percentText, (SplashRect{541, 280, 600, 302}));
    EXPECT_EQ(l.track, (SplashRect{40, 310, 600, 320}));
    EXPECT_EQ(l.progressBand, (SplashRect{20, 260, 620, 350}));
}

// The band must be strictly larger on all four sides; touching the panel's edge is not enough. At
// this size it extends 4 pixels left and right, 10 above and 8 below.
TEST(SplashFrameTest, ProgressBandEnclosesPanel) {
    const SplashLayout l = splashLayout(640, 360);
    EXPECT_LT(l.progressBand.left, l.panel.left);
    EXPECT_LT(l.progressBand.top, l.panel.top);
    EXPECT_GT(l.progressBand.right, l.panel.right);
    EXPECT_GT(l.progressBand.bottom, l.panel.bottom);
}

TEST(SplashFrameTest, FillRightEdge) {
    // {percent, right edge}; 0 means no fill at all.
    const std::pair<int, int> cases[] = {{0, 0},    {1, 46},    {2, 51}, {50, 320},
                                         {99, 594}, {100, 600}, {-1, 0}, {250, 600}};
    // The track starts at 40 and is 560 wide. At 2 percent the fill is 11.2, cut to 11, so it ends
    // at 51. At 1 percent it would be 5 and is raised to the minimum of 6, giving 46.
    for (auto [pct, right] : cases) EXPECT_EQ(progressFillRight(640, pct), right) << pct;
    // The minimum width never pushes the fill past the track of a narrow window.
    EXPECT_EQ(progressFillRight(84, 1), 44);
}

TEST(SplashFrameTest, WindowCentredWithTruncatingHalves) {
    struct Case {
        int screenW, screenH;
        SplashPoint at;
    };
    // Each coordinate is half of screen minus window: (1366 - 640) / 2 is 363. A screen smaller
    // than the window gives a negative origin, which is kept and not raised to 0.
    const Case cases[] = {
        {1920, 1080, {640, 360}}, {1366, 768, {363, 204}}, {600, 300, {-20, -30}},
        {601, 361, {-19, 0}},  // -39 / 2 truncates to -19, not down to -20
        {641, 359, {0, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(splashWindowOrigin(c.screenW, c.screenH, 640, 360), c.at)
            << c.screenW << "x" << c.screenH;
    }
}

TEST(SplashFrameTest, Texts) {
    EXPECT_EQ(splashStatusLine(""), kDefaultSplashStatus);
    EXPECT_EQ(splashStatusLine("✦ Загрузка ✦"), "✦ Загрузка ✦");
    EXPECT_EQ(splashPercentText(0), "0%");
    EXPECT_EQ(splashPercentText(42), "42%");
    EXPECT_EQ(splashPercentText(100), "100%");
}

TEST(SplashImageTest, EmbeddedBackgroundIsTheResourceFile) {
    const std::string file =
        test::readFile(std::string(KESTROVA_TEST_SOURCE_DIR) + "/resources/splash_bg.jpg");
    const std::span<const std::uint8_t> embedded = splashBackgroundJpeg();
    // The sizes must agree before the comparison below, which reads as many bytes from the file as
    // are embedded.
    ASSERT_EQ(embedded.size(), file.size());
    EXPECT_TRUE(std::equal(embedded.begin(), embedded.end(),
                           reinterpret_cast<const std::uint8_t*>(file.data())));
}

TEST(SplashImageTest, BackgroundDecodesToTopDownBgra) {
    const std::optional<SplashPixels> img = decodeSplashImage(splashBackgroundJpeg());
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 640);
    EXPECT_EQ(img->height, 360);
    ASSERT_EQ(img->bgra.size(), 640u * 360u * 4u);
    double sum[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < img->bgra.size(); ++i) sum[i % 4] += img->bgra[i];
    const double n = 640.0 * 360.0;
    // No byte exceeds 255, so the average can be exactly 255 only if each pixel is fully opaque.
    EXPECT_EQ(sum[3] / n, 255.0);
    // A violet night: blue above red above green, all dark (about RGB(7, 3, 13)).
    EXPECT_GT(sum[0], sum[2]);
    // With red and blue exchanged, the first colour sum would be the smaller one and the check
    // above would fail.
    EXPECT_GT(sum[2], sum[1]);
    EXPECT_LT(sum[0] / n, 30.0);
}

TEST(SplashImageTest, UndecodableBytesGiveNothing) {
    const std::span<const std::uint8_t> jpeg = splashBackgroundJpeg();
    const std::vector<std::uint8_t> garbage(2000, 0x5a);
    // The cases are no data, a start with no image behind it, a file cut off early, and bytes that
    // are no JPEG. The spans only refer to their data, so garbage has to outlive the list.
    const std::vector<std::span<const std::uint8_t>> cases = {
        {}, jpeg.first(2), jpeg.first(150), garbage};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_FALSE(decodeSplashImage(cases[i])) << "case " << i;
    }
}

}  // namespace
}  // namespace kestrova

// The splash window under Wine: class and window as created, teardown, and frames read back
// from the window while other threads update it.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "splash/splash.h"
#include "splash/splash_api_windows.h"
#include "splash/splash_frame.h"
#include "splash/splash_image.h"
#include "splash/splash_windows.h"

namespace kestrova {
namespace {

// Liveness bound for things the window thread does by itself; not a speed requirement.
bool eventually(const std::function<bool()>& done) {
    // 500 tries with 20 ms between them give up after about 10 s. The check after the loop still
    // counts a condition that came true during the last sleep.
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

HWND windowOf(const SplashUI& s) {
    return reinterpret_cast<HWND>(s.hwndMain.load());
}

// Closes the splash and waits until its window and drawing objects are gone, so the next test
// starts with no splash window.
void closeAndAwaitTeardown(SplashUI& s) {
    // Close does not tear down by itself: the window thread does that later, hence the waits. The
    // handle can be read afterwards because hwndMain is never cleared. A failed assertion here
    // leaves only this function, and the calling test goes on.
    s.Close();
    HWND hwnd = windowOf(s);
    ASSERT_TRUE(eventually([&] { return !IsWindow(hwnd); }));
    ASSERT_TRUE(eventually([&] {
        // GetObjectType returns 0 once a handle no longer names a GDI object. A bgDC of 0 has
        // nothing to free and counts as gone.
        return GetObjectType(reinterpret_cast<HGDIOBJ>(s.hFontBold)) == 0 &&
               (s.bgDC == 0 || GetObjectType(reinterpret_cast<HGDIOBJ>(s.bgDC)) == 0);
    }));
}

// The window's client area as 0x00RRGGBB pixels, rows from the top.
struct Frame {
    std::vector<std::uint32_t> px;
    // Rows are 640 pixels wide, so at(30, 335) reads index 335 * 640 + 30 = 214430. Nothing is
    // range-checked: x must stay below 640 and y below 360.
    std::uint32_t at(int x, int y) const { return px[static_cast<std::size_t>(y) * 640 + x]; }
};

// Copies the window's pixels into a memory bitmap whose bits can be read directly, then into the
// Frame, which outlives the bitmap.
Frame capture(HWND hwnd) {
    Frame f;
    f.px.assign(640 * 360, 0);
    HDC wdc = GetDC(hwnd);
    HDC mem = CreateCompatibleDC(wdc);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = 640;
    // A negative height makes the bitmap top-down, so row 0 is the top row, as Frame::at expects.
    bi.bmiHeader.biHeight = -360;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(wdc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, dib);
    BitBlt(mem, 0, 0, 640, 360, wdc, 0, 0, SRCCOPY);
    // GDI may batch drawing calls; without the flush the bits could be read before the copy has
    // reached them.
    GdiFlush();
    const auto* p = static_cast<const std::uint32_t*>(bits);
    // The top byte of a 32-bit BI_RGB pixel carries no colour. Masking it off lets pixels be
    // compared with rgb() for equality.
    for (std::size_t i = 0; i < f.px.size(); ++i) f.px[i] = p[i] & 0xFFFFFF;
    // A bitmap still selected into a device context cannot be deleted, so the old one goes back
    // first.
    SelectObject(mem, old);
    DeleteObject(dib);
    DeleteDC(mem);
    ReleaseDC(hwnd, wdc);
    return f;
}

// Red goes in the high byte, the reverse of a Win32 COLORREF, to match the captured pixels: rgb(4,
// 2, 6) is 0x040206.
constexpr std::uint32_t rgb(int r, int g, int b) {
    return static_cast<std::uint32_t>(r << 16 | g << 8 | b);
}

TEST(SplashApiTest, FunctionsResolveByNameAndMissingOnesDoNothing) {
    const LazyProc<decltype(&::GetSystemMetrics)> real{L"user32.dll", "GetSystemMetrics"};
    EXPECT_EQ(real(SM_CXSCREEN), GetSystemMetrics(SM_CXSCREEN));
    EXPECT_EQ(splashApi.GetModuleHandleW(nullptr), GetModuleHandleW(nullptr));

    // A wrong name in a library that exists and a good name in one that does not must both end in
    // a zero result instead of a call through a null pointer.
    const LazyProc<decltype(&::GetSystemMetrics)> noName{L"user32.dll", "KestrovaNoSuchName"};
    EXPECT_EQ(noName(SM_CXSCREEN), 0);
    const LazyProc<decltype(&::GetSystemMetrics)> noLibrary{L"kestrova-none.dll",
                                                            "GetSystemMetrics"};
    EXPECT_EQ(noLibrary(SM_CXSCREEN), 0);
    const LazyProc<decltype(&::PostQuitMessage)> noVoid{L"user32.dll", "KestrovaNoSuchName"};
    noVoid(0);  // a missing function without a result is simply skipped
}

TEST(SplashWindowTest, ClassAndWindowAsSpecified) {
    auto* s = new SplashUI();  // records live as long as the process, as in the program
    startSplash(s, splashBackgroundJpeg(), kSplashReadyWait);
    ASSERT_TRUE(s->readyCh.isRaised());
    HWND hwnd = windowOf(*s);
    ASSERT_TRUE(IsWindow(hwnd));

    wchar_t text[64] = {};
    GetClassNameW(hwnd, text, 64);
    EXPECT_STREQ(text, L"KestrovaSplashWindow");
    GetWindowTextW(hwnd, text, 64);
    EXPECT_STREQ(text, L"Kestrova Client");
    // The whole style word is compared, so one extra or missing bit fails; of the extended style
    // only the two bits below matter.
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)), 0x96000000u);
    const auto ex = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
    EXPECT_TRUE(ex & WS_EX_APPWINDOW);
    EXPECT_FALSE(ex & WS_EX_TOPMOST);

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    ASSERT_TRUE(GetClassInfoExW(GetModuleHandleW(nullptr), L"KestrovaSplashWindow", &wc));
    EXPECT_EQ(wc.style, 0u);
    EXPECT_EQ(wc.hIcon, nullptr);
    EXPECT_EQ(wc.hCursor, nullptr);
    EXPECT_EQ(wc.hbrBackground, nullptr);

    RECT r{};
    GetWindowRect(hwnd, &r);
    // The expected corner comes from the same helper the splash code offers, so this checks where
    // the window was put, not the helper's arithmetic.
    const SplashPoint at =
        splashWindowOrigin(GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN), 640, 360);
    EXPECT_EQ(r.left, at.x);
    EXPECT_EQ(r.top, at.y);
    EXPECT_EQ(r.right - r.left, 640);
    EXPECT_EQ(r.bottom - r.top, 360);

    const HGDIOBJ fonts[] = {
        reinterpret_cast<HGDIOBJ>(s->hFontBadge), reinterpret_cast<HGDIOBJ>(s->hFontTitle),
        reinterpret_cast<HGDIOBJ>(s->hFontNormal), reinterpret_cast<HGDIOBJ>(s->hFontBold)};
    // Height and weight, in the order of the fonts above. A positive lfHeight is a cell height;
    // the same number negated would ask for a character height and give another size.
    const std::pair<LONG, LONG> sizes[] = {{13, 700}, {26, 800}, {13, 500}, {14, 700}};
    for (int i = 0; i < 4; ++i) {
        LOGFONTW lf{};
        ASSERT_EQ(GetObjectW(fonts[i], sizeof(lf), &lf), static_cast<int>(sizeof(lf))) << i;
        EXPECT_EQ(lf.lfHeight, sizes[i].first) << i;
        EXPECT_EQ(lf.lfWeight, sizes[i].second) << i;
        EXPECT_STREQ(lf.lfFaceName, L"Segoe UI") << i;
    }
    closeAndAwaitTeardown(*s);
}

TEST(SplashWindowTest, CloseBeforeTheLoopShowsOnceThenTearsDown) {
    auto* s = new SplashUI();
    s->Close();  // the quit signal is up before the window thread starts
    startSplash(s, splashBackgroundJpeg(), kSplashReadyWait);
    EXPECT_TRUE(s->readyCh.isRaised());
    HWND hwnd = windowOf(*s);
    EXPECT_NE(hwnd, nullptr);  // created and painted once
    EXPECT_TRUE(eventually([&] { return !IsWindow(hwnd); }));
    // The record keeps the handle values after the objects are freed, which is what lets the test
    // ask about them.
    const std::uintptr_t objects[] = {s->hFontBadge, s->hFontTitle, s->hFontNormal,
                                      s->hFontBold,  s->bgBmp,      s->bgDC};
    for (std::uintptr_t h : objects) {
        // GetObjectType also returns 0 for a null handle, so without this check an object that was
        // never created would pass as one that was freed.
        ASSERT_NE(h, 0u);
        EXPECT_TRUE(eventually([&] { return GetObjectType(reinterpret_cast<HGDIOBJ>(h)) == 0; }));
    }
    EXPECT_EQ(reinterpret_cast<HWND>(s->hwndMain.load()), hwnd);  // never cleared
}

TEST(SplashWindowTest, WindowClosedByTheSystemEndsTheThread) {
    auto* s = new SplashUI();
    startSplash(s, splashBackgroundJpeg(), kSplashReadyWait);
    HWND hwnd = windowOf(*s);
    ASSERT_TRUE(IsWindow(hwnd));
    // The default handling of a close request destroys the window; the loop then reads WM_QUIT.
    PostMessageW(hwnd, WM_CLOSE, 0, 0);
    EXPECT_TRUE(eventually([&] { return !IsWindow(hwnd); }));
    // The font going away shows that the thread left its loop and ran its cleanup, which the
    // destroyed window alone would not prove.
    EXPECT_TRUE(
        eventually([&] { return GetObjectType(reinterpret_cast<HGDIOBJ>(s->hFontNormal)) == 0; }));
    EXPECT_EQ(windowOf(*s), hwnd);        // the stale handle stays
    s->UpdateProgress(70, "после окна");  // stored; the post fails without effect
    EXPECT_EQ(snapshotProgress(*s).percent, 70);
    // Closing after the thread has ended must still return and mark the record closed.
    s->Close();
    EXPECT_EQ(s->closed.load(), 1u);
}

TEST(SplashWindowTest, NoUsableImageLeavesThePlainFill) {
    const std::span<const std::uint8_t> jpeg = splashBackgroundJpeg();
    const std::vector<std::uint8_t> garbage(4096, 0xA5);
    // No bytes at all, a real JPEG cut off after 150 bytes, and bytes that do not begin like a
    // JPEG. The spans own nothing, so garbage has to outlive them.
    const std::vector<std::span<const std::uint8_t>> images = {{}, jpeg.first(150), garbage};
    for (std::size_t i = 0; i < images.size(); ++i) {
        auto* s = new SplashUI();
        startSplash(s, images[i], kSplashReadyWait);
        HWND hwnd = windowOf(*s);
        ASSERT_TRUE(IsWindow(hwnd));
        const Frame f = capture(hwnd);
        // These points lie outside the panel, where an image would otherwise show.
        for (auto [x, y] : {std::pair{0, 0}, {10, 10}, {320, 100}, {639, 200}, {5, 355}}) {
            EXPECT_EQ(f.at(x, y), rgb(4, 2, 6)) << "image " << i << " at " << x << "," << y;
        }
        // The panel is drawn over it all the same.
        EXPECT_EQ(f.at(30, 335), rgb(20, 10, 16)) << "image " << i;
        closeAndAwaitTeardown(*s);
    }
}

TEST(SplashWindowTest, OddStatusTextsStillPaint) {
    auto* s = new SplashUI();
    startSplash(s, splashBackgroundJpeg(), kSplashReadyWait);
    HWND hwnd = windowOf(*s);
    ASSERT_TRUE(IsWindow(hwnd));
    struct Case {
        int pct;
        std::string status;
    };
    // The length 13 takes in the 12 characters and the literal's terminator, so the first text has
    // a NUL inside and one at its end; without a length it would stop after "NUL ". The ampersands
    // matter because Win32 text drawing can read them as mnemonic prefixes.
    const Case cases[] = {
        {10, std::string("NUL \0 inside", 13)},
        {50, "broken UTF-8 \xff\xfe\xc3"},
        {90, "Tom & Jerry &&"},
    };
    for (const Case& c : cases) {
        s->UpdateProgress(c.pct, c.status);
        // Pixels 3 to either side of the bar's end are tested, clear of the edge itself. The
        // percentages rise, so a frame left from the case before cannot pass: at 10 % the pixel
        // just left of the 50 % end is still unfilled.
        const int right = progressFillRight(640, c.pct);
        // Painted when the window thread drains its queue.
        EXPECT_TRUE(eventually([&] {
            const Frame f = capture(hwnd);
            return f.at(right - 3, 315) == rgb(192, 132, 252) &&
                   f.at(right + 3, 315) == rgb(8, 2, 6);
        })) << c.pct;
        EXPECT_TRUE(IsWindow(hwnd));
    }
    closeAndAwaitTeardown(*s);
}

TEST(SplashWindowTest, UpdatesFromManyThreadsNeverMixPercentAndStatus) {
    // Two kinds of update that a frame tells apart: 20 % with a one-letter status, and 80 %
    // with a status that runs across the panel.
    const std::string wide(40, 'W');
    auto* s = new SplashUI();
    // Set before the start, so that even the first frame is one of the two kinds.
    s->UpdateProgress(20, "I");
    startSplash(s, splashBackgroundJpeg(), kSplashReadyWait);
    HWND hwnd = windowOf(*s);
    ASSERT_TRUE(IsWindow(hwnd));

    auto classify = [](const Frame& f, bool& wideFill, bool& wideText) {
        // x = 300 lies between the bar's ends at 20 % and 80 %, so its colour tells which percent
        // was drawn.
        wideFill = f.at(300, 315) == rgb(192, 132, 252);
        wideText = false;
        for (int y = 282; y < 301 && !wideText; ++y) {
            // Any pixel with red above 128 in this strip counts as text. The strip begins at x =
            // 120, to the right of where a one-letter status ends.
            for (int x = 120; x < 530 && !wideText; ++x) wideText = (f.at(x, y) >> 16) > 128;
        }
    };

    std::atomic<int> running{4};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // t is copied because the loop goes on changing it; the rest is captured by reference and
        // has to live until the join.
        writers.emplace_back([&, t] {
            for (int i = 0; i < 400; ++i) {
                // Writers start out of step: at i = 0 thread 0 sends 20 % and thread 1 sends 80 %,
                // so both kinds compete from the outset.
                if ((i + t) % 2) {
                    s->UpdateProgress(80, wide);
                } else {
                    s->UpdateProgress(20, "I");
                }
                std::this_thread::yield();
            }
            running.fetch_sub(1);
        });
    }
    int frames = 0;
    // Frames are taken while any writer runs, and at least 20 in all, even if the writers finish
    // early.
    while (running.load() > 0 || frames < 20) {
        bool wideFill = false, wideText = false;
        classify(capture(hwnd), wideFill, wideText);
        // Percent and status must be stored, read and shown as one pair. A frame with 80 % and "I"
        // would have the wide fill without the wide text and fail here.
        ASSERT_EQ(wideFill, wideText) << "frame " << frames << " mixes two updates";
        ++frames;
    }
    for (auto& w : writers) w.join();
    closeAndAwaitTeardown(*s);
}

}  // namespace
}  // namespace kestrova

#include "download/progress.h"

#include <algorithm>

#include "base/console.h"
#include "base/strfmt.h"
#include "splash/splash.h"

namespace kestrova {

namespace {

constexpr double kBytesPerMB = 1048576.0;

// The console line and the splash; `percent` is not capped here (the splash keeps its bar
// within 0 to 100 itself).
void report(std::int64_t downloaded, std::int64_t total, std::string_view label, double percent) {
    const double got = static_cast<double>(downloaded) / kBytesPerMB;
    const double all = static_cast<double>(total) / kBytesPerMB;
    consoleWrite(strfmt("\r[%.*s] %.1f%% (%.1f / %.1f MB)", static_cast<int>(label.size()),
                        label.data(), percent, got, all));
    if (SplashUI* splash = globalSplash()) {
        // Cut to the bar's range before dropping the fraction, so no count overflows an int.
        splash->UpdateProgress(
            static_cast<int>(std::clamp(percent, 0.0, 100.0)),
            strfmt("✦ Загрузка Кристалла Kestrova (%.1f / %.1f МБ)...", got, all));
    }
}

double percentOf(std::int64_t downloaded, std::int64_t total) {
    if (total <= 0) return 0;
    return static_cast<double>(downloaded) / static_cast<double>(total) * 100;
}

}  // namespace

std::size_t progressWriter::Write(std::span<const char> chunk) {
    downloaded += static_cast<std::int64_t>(chunk.size());
    const auto now = std::chrono::steady_clock::now();
    const bool due = lastPrint == std::chrono::steady_clock::time_point{} ||
                     now - lastPrint > kProgressInterval || downloaded == total;
    if (!due) return chunk.size();
    lastPrint = now;
    report(downloaded, total, label, percentOf(downloaded, total));
    return chunk.size();
}

void updateDownloadProgressUI(std::int64_t downloaded, std::int64_t total, std::string_view label,
                              std::atomic<std::int64_t>& lastReport) {
    using namespace std::chrono;
    const std::int64_t now =
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    std::int64_t last = lastReport.load();
    const bool due = now - last > kProgressInterval.count() || (total > 0 && downloaded >= total);
    if (!due) return;
    // Another task that swapped the stamp since it was read reports instead.
    if (!lastReport.compare_exchange_strong(last, now)) return;
    double percent = percentOf(downloaded, total);
    if (percent > 100) percent = 100;
    report(downloaded, total, label, percent);
}

}  // namespace kestrova

// Which errors of a briefly held file are waited out, and for how long.
#include <gtest/gtest.h>

#include "files/file_retry.h"

namespace kestrova {
namespace {

using std::chrono::milliseconds;

TEST(HeldFileRetryTest, RetriedWindowsErrors) {
    const std::pair<long, bool> cases[] = {
        {5, true},     // ERROR_ACCESS_DENIED
        {32, true},    // ERROR_SHARING_VIOLATION
        {33, true},    // ERROR_LOCK_VIOLATION
        {0, false},    // no error
        {2, false},    // ERROR_FILE_NOT_FOUND
        {3, false},    // ERROR_PATH_NOT_FOUND
        {17, false},   // ERROR_NOT_SAME_DEVICE
        {80, false},   // ERROR_FILE_EXISTS
        {87, false},   // ERROR_INVALID_PARAMETER
        {112, false},  // ERROR_DISK_FULL
        {123, false},  // ERROR_INVALID_NAME
        {183, false},  // ERROR_ALREADY_EXISTS
        {206, false},  // ERROR_FILENAME_EXCED_RANGE
    };
    for (const auto& [code, retried] : cases)
        EXPECT_EQ(isBriefHoldWindowsError(code), retried) << code;
}

TEST(HeldFileRetryTest, PausesGrowWithinTheBudget) {
    std::vector<long long> pauses;
    milliseconds waited{0};
    for (int failures = 1; failures < 100; ++failures) {
        const auto pause = heldFileRetryPause(failures, waited);
        if (!pause) break;
        pauses.push_back(pause->count());
        waited += *pause;
    }
    EXPECT_EQ(pauses, (std::vector<long long>{10, 20, 40, 80, 160, 190}));
    EXPECT_EQ(waited, kHeldFileRetryBudget);
    // Time already spent counts, whatever the number of failures.
    EXPECT_EQ(heldFileRetryPause(1, milliseconds{495}), milliseconds{5});
    EXPECT_EQ(heldFileRetryPause(1, milliseconds{500}), std::nullopt);
    EXPECT_EQ(heldFileRetryPause(3, milliseconds{600}), std::nullopt);
    EXPECT_EQ(heldFileRetryPause(0, milliseconds{0}), std::nullopt);
    EXPECT_EQ(heldFileRetryPause(1000, milliseconds{0}), kHeldFileRetryBudget);
}

}  // namespace
}  // namespace kestrova

/*
 * Ownership can be moved but not copied: a move leaves the source null, and assignment and
 * destruction both close through reset.
 */
#pragma once
// Owns a kernel handle; closes it on every way out.
#include <windows.h>

#include <utility>

namespace kestrova {

class UniqueHandle {
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : h_(h) {}
    UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        // Without this test a self-move would close the handle it is meant to keep.
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return h_; }
    // CreateFileW fails with INVALID_HANDLE_VALUE, many other calls with null; both count as empty
    // and are not closed.
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    void reset() {
        if (valid()) CloseHandle(h_);
        h_ = nullptr;
    }
    // From here on the caller must close the handle.
    HANDLE release() { return std::exchange(h_, nullptr); }

  private:
    HANDLE h_ = nullptr;
};

}  // namespace kestrova

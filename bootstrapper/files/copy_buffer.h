#pragma once
// Copy buffers of 65,536 bytes from one process-wide pool, so that parallel copies reuse a few
// buffers instead of allocating one each. Safe from any thread; never waits for a buffer.
#include <array>
#include <cstddef>
#include <memory>
#include <span>

namespace kestrova {

inline constexpr std::size_t kCopyBufferSize = 65536;

using CopyBufferBytes = std::array<char, kCopyBufferSize>;
// Owned by exactly one user between taking and returning it. Its contents are not cleared when
// it is returned: users read back only what they wrote.
using CopyBuffer = std::unique_ptr<CopyBufferBytes>;

// An idle buffer from the pool, or a new zero-filled one when there is none.
CopyBuffer getCopyBuffer();
// Gives the buffer back; the caller must not touch it afterwards.
void putCopyBuffer(CopyBuffer buffer);

// Takes a buffer on construction and returns it on every way out of the scope.
class PooledCopyBuffer {
  public:
    PooledCopyBuffer() : buffer_(getCopyBuffer()) {}
    ~PooledCopyBuffer() { putCopyBuffer(std::move(buffer_)); }
    PooledCopyBuffer(const PooledCopyBuffer&) = delete;
    PooledCopyBuffer& operator=(const PooledCopyBuffer&) = delete;

    std::span<char> span() { return {buffer_->data(), buffer_->size()}; }
    char* data() { return buffer_->data(); }

  private:
    CopyBuffer buffer_;
};

}  // namespace kestrova

#include "files/copy_buffer.h"

#include <mutex>
#include <vector>

namespace kestrova {

namespace {

// More idle buffers than this are freed: an installation rarely runs more than ten copies at
// once (four range tasks, six extraction workers).
constexpr std::size_t kMaxIdleBuffers = 16;

struct CopyBufferPool {
    std::mutex mu;  // held only to push or pop one pointer
    std::vector<CopyBuffer> idle;
};

CopyBufferPool& pool() {
    // Never destroyed, so threads still copying while the process exits find it intact.
    static CopyBufferPool* instance = new CopyBufferPool;
    return *instance;
}

}  // namespace

CopyBuffer getCopyBuffer() {
    CopyBufferPool& p = pool();
    {
        std::lock_guard lock(p.mu);
        if (!p.idle.empty()) {
            CopyBuffer buffer = std::move(p.idle.back());
            p.idle.pop_back();
            return buffer;
        }
    }
    return std::make_unique<CopyBufferBytes>();  // value-initialised: zero-filled
}

void putCopyBuffer(CopyBuffer buffer) {
    if (!buffer) return;
    CopyBufferPool& p = pool();
    std::lock_guard lock(p.mu);
    if (p.idle.size() < kMaxIdleBuffers) p.idle.push_back(std::move(buffer));
}

}  // namespace kestrova

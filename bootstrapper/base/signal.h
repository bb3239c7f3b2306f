#pragma once
// A one-shot signal: starts lowered, is raised at most once and stays raised. Any number of
// threads may wait for it, with a time limit, or test it without blocking.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace kestrova {

class OneShot {
  public:
    void raise() {
        {
            std::lock_guard lock(mu_);
            raised_ = true;
        }
        cv_.notify_all();
    }
    bool isRaised() const {
        std::lock_guard lock(mu_);
        return raised_;
    }
    // True when the signal was raised within the time limit.
    bool waitFor(std::chrono::milliseconds limit) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [this] { return raised_; });
    }

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool raised_ = false;
};

}  // namespace kestrova

#pragma once
// A stand-in for a virus scanner: watches a directory tree and opens every file that appears
// there (or is written again soon after) for reading without delete sharing, holding it for a
// moment. While it holds a file, Windows (and Wine, which enforces sharing modes) refuses to
// rename or delete it; writing it stays allowed, as real scanners allow.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/wide_windows.h"

namespace kestrova::test {

class Scanner {
  public:
    Scanner(const std::string& dir, std::chrono::milliseconds hold) : hold_(hold) {
        dir_ = *toWide(dir);
        handle_ =
            CreateFileW(dir_.c_str(), FILE_LIST_DIRECTORY,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        changed_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (handle_ != INVALID_HANDLE_VALUE && arm()) thread_ = std::thread([this] { run(); });
    }
    ~Scanner() {
        SetEvent(stop_);
        if (thread_.joinable()) thread_.join();
        for (auto& [name, held] : held_) CloseHandle(held.file);
        if (handle_ != INVALID_HANDLE_VALUE) {
            CancelIo(handle_);
            CloseHandle(handle_);
        }
        CloseHandle(changed_);
        CloseHandle(stop_);
    }
    Scanner(const Scanner&) = delete;
    Scanner& operator=(const Scanner&) = delete;

    bool watching() const { return thread_.joinable(); }
    // How many times a file was taken hold of.
    int holds() const { return holds_.load(); }

  private:
    struct Held {
        HANDLE file;
        std::chrono::steady_clock::time_point until;
    };

    bool arm() {
        ResetEvent(changed_);
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = changed_;
        return ReadDirectoryChangesW(
            handle_, buffer_, sizeof buffer_, TRUE,
            FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE,
            nullptr, &overlapped_, nullptr);
    }

    void take(const std::wstring& name) {
        const auto until = std::chrono::steady_clock::now() + hold_;
        if (auto it = held_.find(name); it != held_.end()) {
            it->second.until = until;  // written again: scanned again
            return;
        }
        const std::wstring path = dir_ + L"\\" + name;
        HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        if (f == INVALID_HANDLE_VALUE) return;
        held_[name] = Held{f, until};
        holds_.fetch_add(1);
    }

    void release(bool all) {
        const auto now = std::chrono::steady_clock::now();
        for (auto it = held_.begin(); it != held_.end();) {
            if (all || it->second.until <= now) {
                CloseHandle(it->second.file);
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
    }

    void run() {
        const HANDLE events[] = {changed_, stop_};
        for (;;) {
            const DWORD r = WaitForMultipleObjects(2, events, FALSE, 5);
            if (r == WAIT_OBJECT_0 + 1) break;
            if (r == WAIT_OBJECT_0) {
                DWORD got = 0;
                if (!GetOverlappedResult(handle_, &overlapped_, &got, FALSE)) break;
                for (DWORD offset = 0; got > 0;) {
                    const auto* info =
                        reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(buffer_ + offset);
                    const std::wstring name(info->FileName, info->FileNameLength / sizeof(WCHAR));
                    // New files, and files seen new that are written again.
                    if (info->Action == FILE_ACTION_ADDED ||
                        (info->Action == FILE_ACTION_MODIFIED && held_.count(name))) {
                        take(name);
                    }
                    if (info->NextEntryOffset == 0) break;
                    offset += info->NextEntryOffset;
                }
                if (!arm()) break;
            }
            release(false);
        }
        release(true);
    }

    std::wstring dir_;
    std::chrono::milliseconds hold_;
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    HANDLE changed_ = nullptr;
    HANDLE stop_ = nullptr;
    OVERLAPPED overlapped_{};
    alignas(DWORD) BYTE buffer_[64 * 1024];
    std::map<std::wstring, Held> held_;  // the scanner thread's only
    std::atomic<int> holds_{0};
    std::thread thread_;
};

}  // namespace kestrova::test

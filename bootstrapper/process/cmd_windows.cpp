#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "base/handle_windows.h"
#include "base/path.h"
#include "base/platform.h"
#include "base/strfmt.h"
#include "base/wide_windows.h"
#include "process/cmd.h"

namespace kestrova {

namespace {

bool isLauncherImage(const wchar_t* exeFile) {
    return CompareStringOrdinal(exeFile, -1, L"kestrova.exe", -1, TRUE) == CSTR_EQUAL;
}

// The process-start attributes of a detached start: its own process group, no console.
constexpr DWORD kDetachedFlags = DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP;

struct ProcessStart {
    std::wstring application;
    std::wstring commandLine;
    std::wstring workDir;
    DWORD creationFlags = 0;
};

void setGuiAppAttr(ProcessStart& start) {
    start.creationFlags = kDetachedFlags;
}

}  // namespace

void killRunningLauncher(std::chrono::milliseconds settle) {
    // In-process rather than "taskkill" from the search path: Windows looks in the program's
    // own folder first, and a bootstrapper run from a download folder would run a planted one.
    const DWORD self = GetCurrentProcessId();
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snapshot.valid()) {
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof(entry);
        for (BOOL ok = Process32FirstW(snapshot.get(), &entry); ok;
             ok = Process32NextW(snapshot.get(), &entry)) {
            if (entry.th32ProcessID == self || !isLauncherImage(entry.szExeFile)) continue;
            UniqueHandle process(
                OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID));
            if (!process.valid()) continue;
            if (TerminateProcess(process.get(), 1)) {
                // Termination is asynchronous; a short wait lets its files be released.
                WaitForSingleObject(process.get(), 2000);
            }
        }
    }
    Sleep(static_cast<DWORD>(settle.count()));
}

namespace {

// Creates the process with standard input and error on the null device and standard output on
// `out` (the null device when null), inheriting no other handle: only those are in the
// inheritance list, so our own redirected output does not stay open in the child.
Result<PROCESS_INFORMATION> createChild(std::string_view program,
                                        const std::vector<std::string>& args, HANDLE out) {
    ProcessStart start;
    const auto app = toWide(program);
    const auto dir = toWide(pathDir(program, PathStyle::Windows));
    const auto cmdLine = toWide(buildCommandLine(program, args));
    if (!app || !dir || !cmdLine) {
        return std::unexpected(makeError("invalid program path or argument", ErrorKind::Invalid));
    }
    start.application = *app;
    start.workDir = *dir;
    start.commandLine = *cmdLine;
    setGuiAppAttr(start);

    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    UniqueHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                 nullptr));
    if (!nul.valid())
        return std::unexpected(osError("open", "NUL", static_cast<long>(GetLastError())));
    if (!out) out = nul.get();

    const DWORD inheritedCount = out == nul.get() ? 1 : 2;
    SIZE_T attrSize = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<unsigned char> attrBuf(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize)) {
        return std::unexpected(osError("fork/exec", program, static_cast<long>(GetLastError())));
    }
    std::unique_ptr<std::remove_pointer_t<LPPROC_THREAD_ATTRIBUTE_LIST>,
                    decltype(&DeleteProcThreadAttributeList)>
        attrGuard(attrs, &DeleteProcThreadAttributeList);
    HANDLE inherit[] = {nul.get(), out};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit,
                                   inheritedCount * sizeof(HANDLE), nullptr, nullptr)) {
        return std::unexpected(osError("fork/exec", program, static_cast<long>(GetLastError())));
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul.get();
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = nul.get();
    si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi{};
    std::wstring mutableCmd = start.commandLine;  // CreateProcessW may write into it
    if (!CreateProcessW(start.application.c_str(), mutableCmd.data(), nullptr, nullptr, TRUE,
                        start.creationFlags | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        start.workDir.c_str(), &si.StartupInfo, &pi)) {
        return std::unexpected(osError("fork/exec", program, static_cast<long>(GetLastError())));
    }
    return pi;
}

}  // namespace

Status startDetached(std::string_view program, const std::vector<std::string>& args) {
    const auto pi = createChild(program, args, nullptr);
    if (!pi) return std::unexpected(pi.error());
    CloseHandle(pi->hThread);
    CloseHandle(pi->hProcess);
    return {};
}

Result<std::string> runForOutput(std::string_view program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds timeout, std::size_t limit) {
    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) {
        return std::unexpected(osError("pipe", program, static_cast<long>(GetLastError())));
    }
    // Both ends are inheritable, but the child inherits only what its handle list names.
    UniqueHandle reader(readEnd), writer(writeEnd);
    const auto pi = createChild(program, args, writer.get());
    if (!pi) return std::unexpected(pi.error());
    CloseHandle(pi->hThread);
    UniqueHandle process(pi->hProcess);
    writer.reset();  // the pipe ends when the child's copy closes

    std::string output;
    const auto until = std::chrono::steady_clock::now() + timeout;
    bool ended = false;
    for (;;) {
        DWORD available = 0;
        const bool open = PeekNamedPipe(reader.get(), nullptr, 0, nullptr, &available, nullptr);
        if (open && available > 0) {
            char buf[4096];
            DWORD got = 0;
            const DWORD want = std::min<DWORD>(available, sizeof buf);
            if (!ReadFile(reader.get(), buf, want, &got, nullptr)) break;
            output.append(buf, std::min<std::size_t>(got, limit - std::min(limit, output.size())));
            continue;
        }
        if (ended && (!open || available == 0)) break;
        if (std::chrono::steady_clock::now() >= until) break;
        // The process's end is checked before the pipe is looked at again, so that what it
        // wrote last is still read.
        ended = WaitForSingleObject(process.get(), 10) == WAIT_OBJECT_0;
    }
    if (!ended) {
        TerminateProcess(process.get(), 1);
        WaitForSingleObject(process.get(), 5'000);
        return std::unexpected(makeError(strfmt("the program did not end within %lld ms",
                                                static_cast<long long>(timeout.count())),
                                         ErrorKind::Timeout));
    }
    return output;
}

void attachParentConsole() {
    using AttachConsoleFn = BOOL(WINAPI*)(DWORD);
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    if (!kernel32) return;
    auto attach = reinterpret_cast<AttachConsoleFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel32, "AttachConsole")));
    if (attach) attach(ATTACH_PARENT_PROCESS);
}

}  // namespace kestrova

#include "main.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/console.h"
#include "base/files.h"
#include "base/strfmt.h"
#include "buildinfo.h"
#include "files/file_io.h"
#include "install/launcher.h"
#include "install/release_guard.h"
#include "install/self_update.h"
#include "install/staged_install.h"
#include "msgbox/msgbox.h"
#include "process/cmd.h"
#include "splash/splash.h"
#include "update/release_signature.h"
#include "update/update_check.h"
#include "workdir/run_log.h"
#include "workdir/workdir.h"

namespace kestrova {

bool isVersionQuery(const std::vector<std::string>& args) {
    if (args.empty()) return false;
    const std::string& a = args[0];
    return a == "--version" || a == "-v" || a == "version";
}

std::string versionLine() {
    return std::string(kVersionLinePrefix) + Version + std::string(kVersionLineBuilt) + BuildTime +
           ")\n";
}

std::string consoleBanner() {
    std::string rule;
    for (int i = 0; i < 53; ++i) rule += "═";
    rule += '\n';
    return rule + strfmt("           KESTROVA MODERN LAUNCHER (v%s)\n", Version) +
           "               Быстрый старт                         \n" + rule;
}

namespace {

// An error report ends the run: its causes to the log, console line, box (ending with where
// the log is), then the splash closes.
int failRun(SplashUI* splash, const char* title, const std::string& text, const Error& cause) {
    logErrorChain(title, cause);
    const std::string log = runLogPath();
    showErrorMessage(title, text, log.empty() ? std::string() : "Журнал запуска: " + log);
    Close(splash);
    return 0;
}

// The run log ends with the run on every way out.
struct RunLogScope {
    RunLogScope() { beginRunLog(); }
    ~RunLogScope() { endRunLog(); }
};

}  // namespace

int runBootstrapper(const std::vector<std::string>& args) {
    if (isVersionQuery(args)) {
        attachParentConsole();
        consoleWrite(versionLine());
        return 0;
    }

    const RunLogScope runLog;
    SplashUI* splash = initSplash();
    UpdateProgress(splash, 5, "✦ Пробуждение Кристалла Kestrova... ✦");
    consoleWrite(consoleBanner());

    const std::string dataDir = getKestrovaDir();
    if (auto made = makeDirectories(dataDir); !made) {
        return failRun(splash, "Ошибка запуска",
                       "Не удалось создать рабочую директорию: " + made.error().message,
                       made.error());
    }
    openRunLog(getRunLogPath(dataDir), runLogHeader(dataDir));
    // An install that a crash interrupted is finished (committed) or removed before anything
    // looks at the core, offline too.
    (void)recoverInterruptedInstall(dataDir);
    // Nothing waits for the walk; it ends by itself or with the process. What this run writes
    // from here on is newer than `started`, and the walk leaves it alone.
    const auto started = std::filesystem::file_time_type::clock::now();
    std::thread([dataDir, started] { cleanupOrphanedFilesAt(dataDir, started); }).detach();

    ensureBootstrapperInstalled(dataDir);
    ensureBootstrapperSelfUpdate(dataDir, splash, args);

    UpdateProgress(splash, 10, "✦ Поиск благословения Кристалла... ✦");
    consoleWrite("» Проверка обновлений...\n");
    // A keyed build refuses an answer older than one it accepted before.
    UpdateCheckResult check =
        holdReleaseSerial(dataDir, fetchUpdateInfo(), buildReleaseKeys(), kReleaseFloor);
    if (check.error) {
        consoleWrite("Примечание: работа в автономном режиме (" + check.error->message + ")\n");
        logErrorChain("Примечание", *check.error);
    }

    // The installed archive is removed while the launcher starts: on a disk that discards
    // freed blocks, removing 100 MB takes a tenth of a second that the player need not wait.
    std::jthread removing;
    LauncherOptions launcherOptions = defaultLauncherOptions();
    launcherOptions.answerError = check.error ? &*check.error : nullptr;
    launcherOptions.removeLater = [&removing](std::string path) {
        removing = std::jthread([path = std::move(path)] { (void)removeFile(path); });
    };
    const Result<std::string> launcher =
        ensureLauncherWith(dataDir, check.response, launcherOptions);
    if (!launcher) {
        return failRun(splash, "Ошибка клиента",
                       "Не удалось подготовить клиент Kestrova: " + launcher.error().message,
                       launcher.error());
    }

    UpdateProgress(splash, 95, "✦ Врата Святилища распахиваются... ✦");
    consoleWrite("» Запуск Kestrova Launcher...\n");
    if (auto started = startDetached(*launcher, {}); !started) {
        return failRun(splash, "Ошибка старта",
                       "Ошибка запуска процесса лаунчера: " + started.error().message,
                       started.error());
    }

    UpdateProgress(splash, 100, "✦ Благословение Кристалла получено! ✦");
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    Close(splash);
    return 0;
}

}  // namespace kestrova

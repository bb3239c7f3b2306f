#pragma once
// The self-update against the distribution test server, on a stand-in for the running
// executable: "bin/kestrova.exe" holding "old build", and an empty data directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/path.h"
#include "base/platform.h"
#include "files/sha.h"
#include "helpers/version_answer.h"
#include "install/self_update.h"
#include "net_support.h"
#include "test_support.h"

namespace kestrova::test {

inline std::string sha512Base64(const std::string& content) {
    Sha512 h;
    h.update(content);
    const auto d = h.finish();
    return base64Encode(*d);
}

// A published build that answers the version query with `answer` (a version, or "hang"): the
// argdump helper carrying that answer. Started without the query it records its arguments.
inline std::string buildAnswering(std::string_view answer) {
    return withVersionAnswer(readFile(joinPath({gHelpersDir, helperExecutableName("argdump")})),
                             answer);
}

// latest.yml for `build` with `version`, its digest and its size.
inline std::string manifestFor(const std::string& build, std::string_view version) {
    return "version: " + std::string(version) + "\nsha512: " + sha512Base64(build) +
           "\nsize: " + std::to_string(build.size()) + "\n";
}

class SelfUpdateFixture : public NetTest {
  protected:
    void SetUp() override {
        NetTest::SetUp();
        if (HasFatalFailure()) return;
        exe_ = tmp_.join("bin/kestrova.exe");
        dataDir_ = tmp_.join("data");
        std::filesystem::create_directories(fsPath(pathDir(exe_)));
        std::filesystem::create_directories(fsPath(dataDir_));
        writeFile(exe_, "old build");
        options_.baseUrl = net_->http("/" + name_);
        // The test machines are shared, and under Wine a program starts slowly when they are
        // busy: a longer limit than the product's, so that only a build that never answers
        // runs into it.
        options_.answerDeadline = std::chrono::seconds(20);
    }
    // Serves BUILD and its manifest where the self-update looks for them.
    void publish(const std::string& build, const std::string& manifest) {
        const std::string dir = net_->file(name_ + "/dist/launcher");
        std::filesystem::create_directories(fsPath(dir));
        writeFile(joinPath({dir, "kestrova.exe"}), build);
        writeFile(joinPath({dir, "latest.yml"}), manifest);
    }
    size_t buildRequests() const {
        return serverRequests(*net_, name_ + "/dist/launcher/kestrova.exe").size();
    }
    std::vector<std::string> exeDirEntries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(fsPath(pathDir(exe_))))
            names.push_back(fromFsPath(e.path().filename()));
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir tmp_;
    std::string exe_, dataDir_;
    SelfUpdateOptions options_;
};

}  // namespace kestrova::test

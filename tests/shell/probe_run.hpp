#pragma once

// Runs the window probe (quillora-window-probe) in a fresh X server with its own home, data and
// configuration folders under a temporary folder, and collects its report.

#include "tests/support/patience.hpp"
#include "tests/support/test_support.hpp"

#include <cstdlib>
#include <random>
#include <string>
#include <sys/wait.h>

namespace quillora::testing {

struct ProbeRun {
    int exit_code = -1;
    Json report;
    std::string stderr_text;
};

inline ProbeRun run_probe_once(const TempDir& temp, const std::string& mode, int display,
                               const std::string& extra_env) {
    std::filesystem::create_directories(temp / "home");
    std::filesystem::create_directories(temp / "out");
    std::string command =
        "cd '" + temp.path().string() + "' && env HOME='" + (temp / "home").string() +
        "' XDG_DATA_HOME='" + (temp / "home" / "data").string() + "' XDG_CONFIG_HOME='" +
        (temp / "home" / "config").string() + "' XDG_CACHE_HOME='" +
        (temp / "home" / "cache").string() +
        "' LSAN_OPTIONS='suppressions=" QUILLORA_SOURCE_DIR "/tests/shell/desktop_lsan.supp'"
        " UBSAN_OPTIONS='print_stacktrace=1:suppressions=" QUILLORA_SOURCE_DIR
        "/tests/shell/desktop_ubsan.supp'"
        " NO_AT_BRIDGE=1 " +
        extra_env + " timeout -k 10 " + std::to_string(150 * patience()) + " xvfb-run -a -n " +
        std::to_string(display) +
        " -s '-noreset -screen 0 1600x1000x24' '" QUILLORA_WINDOW_PROBE_PATH "' " + mode + " '" +
        (temp / "out").string() + "' > probe.out 2> probe.err";
    int status = std::system(command.c_str());
    ProbeRun run;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.stderr_text = read_text(temp / "probe.err");
    std::string output = read_text(temp / "probe.out");
    run.report = Json::parse(output, nullptr, false);
    return run;
}

// Runs the probe in a fresh X server. Test programs of several checkouts may start X servers
// at the same moment; a server that loses the race for its display number is started again on
// another one.
inline ProbeRun run_probe(const TempDir& temp, const std::string& mode,
                          const std::string& extra_env = "") {
    std::random_device random;
    ProbeRun run;
    for (int attempt = 0; attempt < 3; ++attempt) {
        run = run_probe_once(temp, mode, 100 + static_cast<int>(random() % 800), extra_env);
        if (run.stderr_text.find("Xvfb failed to start") == std::string::npos)
            break;
    }
    return run;
}

} // namespace quillora::testing

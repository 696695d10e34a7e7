#pragma once

#include "core/backend/backend.hpp"
#include "platform/archive/tar_unpack.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace quillora {

struct SkillsInstallResult {
    bool success = true;
    std::uint64_t skills_installed = 0;
    std::string target_dir;
    std::string message;
};

[[nodiscard]] nlohmann::ordered_json skills_install_result_json(const SkillsInstallResult& result);

// The limits of one installation; tests shorten them.
struct InstallLimits {
    std::chrono::milliseconds whole{std::chrono::seconds(420)};
    std::uint64_t max_body = std::uint64_t(1) << 30;
    UnpackLimits unpack;
};

// Downloads the published skills set (three locations, up to three attempts each), unpacks it
// and installs its skills into the global skills root, writing every step to the install log
// through `sink`. Returns "Backend is shutting down" as soon as the shutdown signal is seen at a
// waiting point (connecting, receiving, the pause between attempts), while unpacking or before
// a skill is staged, and the time-out message when the whole limit has passed at a waiting
// point; the installed skills are replaced only after every skill is staged, and that step is
// never interrupted. The install temporary folder is removed on every path, except that shutdown
// never waits for its removal: a removal under way when the signal comes stops, and the rest is
// left to the start-up sweep (remove_abandoned_install_folders); the outcome stays what it was.
// Blocks the calling thread; opens no operation.
[[nodiscard]] Result<SkillsInstallResult>
install_scientific_skills_impl(const Backend& backend, const std::shared_ptr<EventSink>& sink,
                               const InstallLimits& limits = {});

// Removes the install temporary folders in `temp_root` that no running installation holds: those
// left by an installation whose clean-up failed, was stopped by shutdown or never ended (the
// program stopped), and the hidden folders of an installation killed before its folder took its
// name. Run once at start-up, in the background; every failure is ignored and the folder is tried
// again at the next start. `shutdown` is asked before every entry removed: once it is raised the
// sweep ends there and leaves the rest to the next start. A running installation locks its folder
// before the folder takes a name this sweep removes (and makes a new hidden folder when a sweep
// took the one it had just made), so another instance's start-up never removes it.
void remove_abandoned_install_folders(const std::filesystem::path& temp_root,
                                      const ShutdownCheck& shutdown = {});

// Points of an installation where tests pause it or act.
enum class InstallStep {
    TempFolderMade,   // the install temporary folder exists under a hidden name, not yet locked
    TempFolderLocked, // the install temporary folder exists and is locked, under a hidden name
    TempFolderNamed,  // it has taken the name the start-up sweep knows
    RemovingEntry,    // a removal inside it is about to remove an entry
    Sweeping,         // the start-up sweep is about to remove an entry of an abandoned folder
};

// Called at each step on the installation's (or the sweep's) thread; set before an installation
// runs or a backend starts. Empty by default.
void set_install_step_hook(std::function<void(InstallStep)> hook);

// The command's routine: opens an operation (refused once shutdown has begun, without a log
// line), runs the installation and closes the operation when it has stopped.
[[nodiscard]] Result<SkillsInstallResult>
backend_install_scientific_skills(const Backend& backend, const std::shared_ptr<EventSink>& sink);

} // namespace quillora

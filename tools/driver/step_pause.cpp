#include "tools/driver/step_pause.hpp"

#include "core/backend/project_gates.hpp"
#include "core/history/storage/blob_writes.hpp"
#include "core/proposals/proposal_application.hpp"
#include "core/skills/skill_staging.hpp"
#include "core/sync/sync_hooks.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <fstream>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>

namespace quillora {

void pause_at_step(const std::string& named, const std::filesystem::path& folder) {
    // "STEP@N": the Nth time the step is reached (N from 1).
    std::string step = named;
    int nth = 1;
    if (auto at = named.rfind('@'); at != std::string::npos) {
        int parsed = 0;
        auto digits = std::string_view(named).substr(at + 1);
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed);
        if (error == std::errc() && end == digits.data() + digits.size() && parsed > 0) {
            step = named.substr(0, at);
            nth = parsed;
        }
    }
    auto reached = std::make_shared<std::atomic<int>>(0);
    auto pause = [step, nth, folder, reached](std::string_view at) {
        if (at != step || reached->fetch_add(1) + 1 != nth)
            return;
        std::ofstream(folder / "paused").put('\n');
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::error_code error;
        while (!std::filesystem::exists(folder / "resume", error) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    sync::set_sync_step_hook(pause);
    set_skill_step_hook(pause);
    set_start_up_step_hook(pause);
    set_blob_write_hook([pause](std::size_t) -> Status {
        pause(k_history_blob_step);
        return {};
    });
    set_apply_step_hook([pause](ApplyStep step) {
        if (step == ApplyStep::FirstFileWritten)
            pause(k_apply_first_file_step);
        else if (step == ApplyStep::ReplayFirstFileWritten)
            pause(k_replay_first_file_step);
        else if (step == ApplyStep::ReplayTurnWorkspaceScanned)
            pause(k_replay_turn_scanned_step);
    });
}

std::optional<WatchListener<bool>> note_stop_in(const ShutdownCheck& stop,
                                                const std::filesystem::path& folder) {
    // The backend's signal only ever changes to raised, or goes with the backend: any wake-up
    // is the stop. The listener runs on the thread that raises it, under the signal's lock, so
    // it only creates the file and never asks the signal.
    return stop.listen([folder] { std::ofstream(folder / "stopping").put('\n'); });
}

} // namespace quillora

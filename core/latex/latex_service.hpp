#pragma once

#include "core/backend/start_up_jobs.hpp"
#include "platform/fs/folder.hpp"
#include "platform/runtime/async_mutex.hpp"
#include "platform/runtime/semaphore.hpp"
#include "platform/runtime/watch.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace quillora {

// The outputs of one build: the folder that holds them and the main document's stem.
struct BuildRecord {
    std::filesystem::path build_dir;
    std::string stem;
};

// Compile state shared by every command: at most 3 builds at a time, builds of one project one
// after another, and the last build of each project. Keys are project root texts compared as
// text. Thread-safe.
class LatexService {
  public:
    static constexpr std::size_t k_compile_permits = 3;

    LatexService() : m_compile_permits(std::make_shared<Semaphore>(k_compile_permits)) {}

    Semaphore& compile_permits() { return *m_compile_permits; }

    // The lock that serialises builds of one project root, created on first use.
    std::shared_ptr<AsyncMutex<>> project_lock(const std::string& root);

    // Keeps `record` as the root's last build and, given `held` (the record's folder as the
    // command holds it open), starts parsing its SyncTeX file on a worker (unless the preloads
    // were stopped): the file is found and read through that opening, never by the folder's path.
    void record_build(const std::string& root, BuildRecord record,
                      std::optional<Folder> held = std::nullopt);
    // Stops the SyncTeX preloads that run, and starts no more: the backend's shutdown, so that
    // the process's exit never waits for the parse of a large file.
    void stop_preloads();
    // Waits until every preload started has ended (true) or `deadline` has passed (false); the
    // form without a deadline waits as long as they take (for tests).
    [[nodiscard]] bool wait_preloads(std::chrono::steady_clock::time_point deadline) const;
    void wait_preloads() const;
    std::optional<BuildRecord> find_build(const std::string& root);
    void clear_builds();

  private:
    std::shared_ptr<AsyncMutex<std::map<std::string, BuildRecord>>> m_last_builds =
        std::make_shared<AsyncMutex<std::map<std::string, BuildRecord>>>();
    std::shared_ptr<AsyncMutex<std::map<std::string, std::shared_ptr<AsyncMutex<>>>>>
        m_build_locks =
            std::make_shared<AsyncMutex<std::map<std::string, std::shared_ptr<AsyncMutex<>>>>>();
    std::shared_ptr<Semaphore> m_compile_permits;
    // Raised by stop_preloads, and by the service's end: a preload waiting for SyncTeX memory
    // hears it at once.
    std::shared_ptr<Watch<bool>> m_preloads_stop = std::make_shared<Watch<bool>>(false);
    StartUpJobs m_preloads;
};

} // namespace quillora

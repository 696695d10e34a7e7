#pragma once

#include "core/sync/sync_progress.hpp"
#include "platform/json/json_store.hpp"

#include <mutex>

#include <filesystem>
#include <string>
#include <vector>

namespace quillora::testing {

// The fake web service (tests/fakes/fake_sync_server) running as a child process on loopback,
// killed when released. Its state lives in `root`.
class FakeSyncServer {
  public:
    explicit FakeSyncServer(std::filesystem::path root, std::vector<std::string> extra_args = {});
    ~FakeSyncServer();
    FakeSyncServer(const FakeSyncServer&) = delete;
    FakeSyncServer& operator=(const FakeSyncServer&) = delete;

    std::string url() const;
    int port() const { return m_port; }
    const std::filesystem::path& root() const { return m_root; }

    // Adds (or replaces) a project whose content is the zip at `zip`.
    void add_project(const std::string& id, const std::string& name, std::int64_t last_modified,
                     const std::filesystem::path& zip);
    // Replaces the scripted faults ({} for none).
    void set_faults(const Json& faults);
    // The requests received so far, oldest first.
    std::vector<Json> requests() const;
    Json projects() const;
    std::filesystem::path zip_of(const std::string& id) const;

  private:
    std::filesystem::path m_root;
    int m_pid = -1;
    int m_port = 0;
};

// Keeps every progress event it is given, in order. Thread-safe.
class ProgressRecorder {
  public:
    sync::ProgressEmitter emitter() {
        return [this](const sync::SyncProgress& progress) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(progress);
        };
    }
    std::vector<sync::SyncProgress> events() {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // The stages in order, repeats of one stage in a row counted once.
    std::vector<std::string> stages() {
        std::vector<std::string> stages;
        for (const auto& event : events())
            if (stages.empty() || stages.back() != event.stage)
                stages.push_back(event.stage);
        return stages;
    }

  private:
    std::mutex m_mutex;
    std::vector<sync::SyncProgress> m_events;
};

// Runs a program with arguments in `folder`; fails the test when it does not exit 0. Gives its
// standard output.
std::string run_tool(const std::vector<std::string>& command,
                     const std::filesystem::path& folder = {});

// Packs `folder`'s contents with the zip tool (paths relative to the folder).
void zip_folder(const std::filesystem::path& folder, const std::filesystem::path& zip);

// Writes a zip whose entries are exactly these (name, data) pairs, through Python's zipfile.
// An entry named with a trailing "/" is a folder entry.
void python_zip(const std::filesystem::path& zip,
                const std::vector<std::pair<std::string, std::string>>& entries);

// Every file below `folder` (relative path with "/" to content), links and folders left out.
std::vector<std::pair<std::string, std::string>> tree_files(const std::filesystem::path& folder);

// The "quillora-sync-..." style files in the system temporary folder starting with `prefix`.
std::vector<std::string> temp_files_with_prefix(const std::string& prefix);

} // namespace quillora::testing

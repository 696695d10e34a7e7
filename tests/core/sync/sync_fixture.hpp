#pragma once

#include "platform/json/json_store.hpp"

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

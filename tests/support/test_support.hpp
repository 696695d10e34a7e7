#pragma once

#include "core/backend/backend.hpp"
#include "platform/json/json_store.hpp"

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace quillora::testing {

// A fresh folder under the system temporary folder, removed with everything in it at the end.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::filesystem::path& child) const {
        return m_path / child;
    }

  private:
    std::filesystem::path m_path;
};

// Keeps every event it is given, in order. Thread-safe.
class RecordingSink final : public EventSink {
  public:
    void emit(BackendEvent event) override;
    std::vector<BackendEvent> events() const;

  private:
    mutable std::mutex m_mutex;
    std::vector<BackendEvent> m_events;
};

// A backend on folders under `root` (data, home, temp), with a recording sink.
struct TestBackend {
    explicit TestBackend(const std::filesystem::path& root);
    std::shared_ptr<RecordingSink> sink;
    Backend backend;
};

void write_text(const std::filesystem::path& path, const std::string& text);
// Writes an executable "#!/bin/sh" script with `script` as its body (folders created).
void write_program(const std::filesystem::path& path, const std::string& script);
std::string read_text(const std::filesystem::path& path);

// Runs the headless driver with `input` on standard input; returns its standard output lines.
struct DriverRun {
    int exit_code = -1;
    std::vector<Json> lines;
    std::string stderr_text;
};
DriverRun run_driver(const std::filesystem::path& root, const std::string& input);

} // namespace quillora::testing

#include "tests/support/test_support.hpp"

#include "platform/uuid.hpp"
#include "shell/host_messages.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace quillora::testing {

TempDir::TempDir() {
    m_path = std::filesystem::temp_directory_path() / ("quillora-test-" + new_uuid_v4());
    std::filesystem::create_directories(m_path);
    m_path = std::filesystem::canonical(m_path);
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave read-only folders behind; make them writable before removing.
    for (auto it = std::filesystem::recursive_directory_iterator(
             m_path, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(m_path, ignored);
}

void RecordingSink::emit(BackendEvent event) {
    std::lock_guard lock(m_mutex);
    m_events.push_back(std::move(event));
}

std::vector<BackendEvent> RecordingSink::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

namespace {
Backend make_backend(const std::filesystem::path& root, std::shared_ptr<RecordingSink> sink) {
    auto backend = create_backend({root / "data", root / "home", root / "temp"}, std::move(sink),
                                  std::make_shared<ShellHostMessages>());
    if (!backend)
        throw std::runtime_error(backend.error());
    return *backend;
}
} // namespace

TestBackend::TestBackend(const std::filesystem::path& root)
    : sink(std::make_shared<RecordingSink>()), backend(make_backend(root, sink)) {}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

void write_program(const std::filesystem::path& path, const std::string& script) {
    write_text(path, "#!/bin/sh\n" + script + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream buffer;
    buffer << file.rdbuf();
    return buffer.str();
}

DriverRun run_driver(const std::filesystem::path& root, const std::string& input) {
    auto input_path = root / "driver-input.jsonl";
    auto output_path = root / "driver-output.jsonl";
    auto error_path = root / "driver-error.txt";
    write_text(input_path, input);
    std::string command = std::string("'") + QUILLORA_DRIVER_PATH + "' --data '" +
                          (root / "data").string() + "' --home '" + (root / "home").string() +
                          "' --temp '" + (root / "temp").string() + "' < '" + input_path.string() +
                          "' > '" + output_path.string() + "' 2> '" + error_path.string() + "'";
    DriverRun run;
    int status = std::system(command.c_str());
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(read_text(output_path));
    std::string line;
    while (std::getline(lines, line))
        run.lines.push_back(Json::parse(line));
    run.stderr_text = read_text(error_path);
    return run;
}

} // namespace quillora::testing

#pragma once

// What the skills driver tests share: the driver's command line on a test's folders, its requests
// and answers, and a skills set archived as the code host serves it.

#include "platform/json/json_store.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace quillora::testing {

// `path` in single quotes, for a shell command line.
std::string quote(const std::filesystem::path& path);

// The driver's command line on the folders of `root`, output to `root/out.jsonl`.
std::string driver(const std::filesystem::path& root);

// The JSON lines of the driver's output file.
std::vector<Json> output_lines(const std::filesystem::path& file);

// The answer to the request `id` among `lines`; null when there is none.
Json answer(const std::vector<Json>& lines, int id);

// The payloads of the "skills-install-log" events among `lines`, in order.
std::vector<std::string> log_lines(const std::vector<Json>& lines);

// A request line of the driver.
std::string request(int id, const std::string& command, const Json& args);

// Runs the driver on `root` with the requests sent one at a time, each after the answer to the
// one before (their ids are 1, 2, ...); returns the driver's output lines.
std::vector<Json> run_in_order(const std::filesystem::path& root,
                               const std::vector<std::string>& requests);

// No proxy variable set while it lives, and the test's archive and raw-file addresses unset when
// it ends.
class ProxyFreeEnvironment {
  public:
    ProxyFreeEnvironment();
    ~ProxyFreeEnvironment();
};

// A skills repository with `count` skills archived the way the code host serves it.
std::string skills_archive(const std::filesystem::path& repo, int count,
                           const std::string& version);

} // namespace quillora::testing

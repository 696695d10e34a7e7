/*
 * Chooses which agent program to start and stores an explicit choice of it. The setter and the
 * lookup share only a small text file in the data folder, so a new path counts from the next
 * lookup.
 */
#include "core/agent/agent_executable.hpp"

#include "core/backend/lifecycle.hpp"
#include "core/backend/state_store.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/process/find_executable.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/text/trim.hpp"

namespace quillora {

namespace {

constexpr const char* k_path_file = "codex-path.txt";
// A saved file larger than this holds no usable path (white space around one included).
constexpr std::uintmax_t k_most_path_file_bytes = std::uintmax_t(64) << 10;

// Each failure here gives an empty text, which the caller takes as nothing saved and searches on.
std::string saved_path(const std::filesystem::path& folder) {
    std::error_code error;
    auto size = std::filesystem::file_size(folder / k_path_file, error);
    // The error_code overload reports a missing file without throwing; checking the size first
    // keeps an oversized file from being read.
    if (error || size > k_most_path_file_bytes)
        return {};
    auto text = read_file_text(folder / k_path_file);
    if (!text || !is_valid_utf8(*text))
        return {};
    return std::string(trim_unicode_space(*text));
}

} // namespace

Result<std::string> find_agent_executable(const Backend& backend) {
    auto folder = TRY(data_folder(backend));
    // A saved path ends the search even when nothing exists there.
    if (auto saved = saved_path(folder); !saved.empty())
        return saved;
    if (auto found = find_executable("codex"))
        return lossy_path_text(*found);
    const std::filesystem::path home = backend->home;
    const std::filesystem::path candidates[] = {
        "/opt/homebrew/bin/codex",      "/usr/local/bin/codex",  home / ".local/bin/codex",
        home / ".npm-global/bin/codex", home / ".bun/bin/codex", home / ".volta/bin/codex",
    };
    for (const auto& candidate : candidates)
        if (exists_following_links(candidate))
            return lossy_path_text(candidate);
    return failure(k_agent_not_found);
}

Status codex_set_path(const Backend& backend, const std::string& path) {
    auto operation = TRY(begin_operation(backend));
    // Counts bytes before trimming: 4096 pass, 4097 are refused.
    if (path.size() > k_max_agent_path_bytes)
        return failure("Codex path is too long: " + std::to_string(path.size()) +
                       " bytes (at most " + std::to_string(k_max_agent_path_bytes) + ")");
    auto folder = TRY(data_folder(backend));
    // Stored untrimmed; white space alone becomes empty in saved_path, so it clears the choice
    // too.
    return write_file_atomic(folder / k_path_file, path);
}

} // namespace quillora

#pragma once

#include "core/history/repo_access.hpp"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <vector>

namespace quillora::testing {

// The git command line, run as an independent check of what the history wrote.
struct GitRun {
    int exit_code = -1;
    std::string output; // standard output and standard error together
};

// Runs `program` (found on PATH) with `arguments`, the identity and configuration below, and
// waits for it.
GitRun run_program(const std::string& program, const std::vector<std::string>& arguments);

// Runs `git -C <folder> <args...>` with a fixed identity and no user or system configuration.
GitRun git(const std::filesystem::path& folder, std::initializer_list<std::string> args);

// `git init -q -b main` plus a first commit of `files` when any are given.
void git_init(const std::filesystem::path& folder);

// An older layout's history in `project`: the repository ".codexorvel/history" with "a.tex"
// ("old\n") committed as "legacy" and core.excludesfile set, and the project's own "a.tex" with
// the same text. Gives the legacy repository's work folder.
std::filesystem::path make_legacy_history(const std::filesystem::path& project);

// Asserts (gtest) that fsck --strict is clean, no index.lock is left and the index equals HEAD.
void expect_repository_sound(const std::filesystem::path& folder);

// The failure text of a result, or "" on success.
template <class R> std::string error_of(const R& result) {
    return result ? std::string() : result.error();
}

void write_bytes(const std::filesystem::path& path, std::string_view text);
Bytes bytes_of(std::string_view text);

// Makes `path` a sparse file of `size` bytes of zeros followed by `tail` (gtest assertions): it
// costs no disk, and reading it costs what a written file of its size costs.
void write_sparse(const std::filesystem::path& path, std::uint64_t size, std::string_view tail);

// `text` without its final line breaks (a command's one line of output).
std::string line_of(std::string text);

} // namespace quillora::testing

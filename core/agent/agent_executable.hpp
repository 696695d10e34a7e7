#pragma once

#include "core/backend/backend.hpp"

#include <cstddef>
#include <string>

namespace quillora {

inline constexpr const char* k_agent_not_found =
    "Codex was not found. Install it (brew install codex, or npm i -g @openai/codex), install the "
    "ChatGPT desktop app, or set its executable path in Settings.";

// The agent program to start: the path saved in "codex-path.txt" (trimmed, not checked), else
// "codex" on PATH, else the first existing fixed location (/opt/homebrew/bin, /usr/local/bin,
// then ~/.local/bin, ~/.npm-global/bin, ~/.bun/bin, ~/.volta/bin). Fails with the data folder's
// error or the not-found message. Reads anew on every call; any thread.
[[nodiscard]] Result<std::string> find_agent_executable(const Backend& backend);

// The longest agent program path that is saved: the system's own limit on a path.
inline constexpr std::size_t k_max_agent_path_bytes = 4096;

// Saves `path` as the agent program's path (an empty text clears it). Replaces the file
// atomically; a running agent keeps serving. "Backend is shutting down" once shutdown began; a
// path longer than k_max_agent_path_bytes is refused with "Codex path is too long: <n> bytes
// (at most 4096)" and nothing is written. A saved file larger than 64 KiB counts as holding no
// path.
[[nodiscard]] Status codex_set_path(const Backend& backend, const std::string& path);

} // namespace quillora

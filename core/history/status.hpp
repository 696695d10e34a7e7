#pragma once

#include "core/history/history_state.hpp"
#include "platform/json/json_store.hpp"
#include "platform/result.hpp"

#include <filesystem>

namespace quillora {

inline constexpr const char* k_interrupted_recording_warning =
    "History recording was interrupted. Retry to record captured changes.";

// {includePrompt, warning, pending, repositoryPath, archivePath, blockedReason}; takes no lock.
// Fails when the state cannot be read or the repository cannot be opened.
[[nodiscard]] Result<Json> read_history_status(const std::filesystem::path& project);

// Stores `includePrompt` under the history lock, whose wait ends at `stop` (see HistoryStop).
[[nodiscard]] Status set_history_include_prompt(const std::filesystem::path& project, bool enabled,
                                                HistoryStop stop = nullptr);

// The stored `includePrompt`; false when the state cannot be read. Never fails.
bool read_history_include_prompt(const std::filesystem::path& project);

// Replays the held (first pending) operation after checking that the repository still fits it:
// same branch, and HEAD has not touched the captured files. Runs under the history lock, whose
// wait ends at `stop`.
[[nodiscard]] Status retry_history(const std::filesystem::path& project,
                                   HistoryStop stop = nullptr);

} // namespace quillora

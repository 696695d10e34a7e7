#pragma once

#include "core/backend/backend.hpp"

#include "core/proposals/proposal_record.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace quillora {

enum class ThreadEnd { Completed, Interrupted };

// Finds the chat's proposal or copies the project into a new one and moves it to "running".
[[nodiscard]] Result<Proposal> start_proposal(const Backend& backend, const std::string& project_id,
                                              const std::optional<std::string>& thread_id,
                                              std::optional<std::string> history_prompt,
                                              std::optional<std::string> chat_id);

// The proposal's workspace, "files" in its folder; nothing is created.
[[nodiscard]] Result<std::filesystem::path> proposal_files_dir(const Backend& backend,
                                                               const Proposal& proposal);

// Records the agent thread that works in the proposal and saves it.
[[nodiscard]] Status set_proposal_thread(const Backend& backend, Proposal& proposal,
                                         const std::string& thread_id);

// Records the running turn of the proposal and saves it.
[[nodiscard]] Status set_proposal_turn(const Backend& backend, const std::string& proposal_id,
                                       const std::string& turn_id);

// Ends the turn of one proposal.
[[nodiscard]] Status finish_proposal_turn(const Backend& backend, const std::string& proposal_id,
                                          ThreadEnd how);

// Ends the turn of the thread's proposals after the agent completed it (`turn_id` none: only
// proposals without a recorded turn).
[[nodiscard]] Status end_turn_proposals(const Backend& backend, const std::string& project_id,
                                        const std::string& thread_id,
                                        const std::optional<std::string>& turn_id);

// Appends a steering prompt to the prompt lists of the thread's running proposals.
[[nodiscard]] Status record_proposal_steering(const Backend& backend, const std::string& project_id,
                                              const std::string& thread_id,
                                              const std::string& text);

// Finishes every proposal of the project that runs on the given agent thread.
[[nodiscard]] Status end_thread_proposals(const Backend& backend, const std::string& project_id,
                                          const std::string& thread_id, ThreadEnd how);

// Marks the running or repairing proposals of the thread as cancel-requested.
[[nodiscard]] Status mark_proposals_cancelled(const Backend& backend, const std::string& project_id,
                                              const std::string& thread_id);

} // namespace quillora

#pragma once

#include "core/backend/backend.hpp"
#include "core/backend/state_store.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/proposals/proposal_record.hpp"
#include "core/review/review.hpp"
#include "core/review/review_coding.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace quillora {

// How an agent turn ended for its proposals.
enum class ThreadEnd { Completed, Interrupted };

// Finds the chat's proposal (by thread, else by chat id; never one in state "original") or makes
// a new one from the project's files, and moves it to "running" ("repairing" with a parent) at
// the next generation. Refuses while a legacy review exists ("Resolve the legacy project review
// before starting concurrent proposals"), while the chat's proposal is busy ("This chat already
// has an active turn or application"), and a new proposal when the data folder lies inside the
// project ("Application data must be outside the document to isolate agent workspaces").
// The start's new blobs, snapshots and records go to disk together (one flush, each record named
// after what it names); a start that fails leaves what was made before the failure, as written
// one by one would. Takes the projects lock.
[[nodiscard]] Result<Proposal> start_proposal(const Backend& backend, const std::string& project_id,
                                              const std::optional<std::string>& thread_id,
                                              const std::optional<std::string>& history_prompt,
                                              const std::optional<std::string>& chat_id);
// The same, a new proposal taking `project_files` as the project's files when given (a split
// scan of the project made just before, scan_held_project_files_split) instead of scanning it
// again; the files that scan left unread are read from the project as streams (those it holds
// copies of, SplitScan::copies, taken from the copies instead). A new
// proposal's `workspace_written`, when given, is called once its workspace holds the project's
// files (their permission bits not yet kept), before its snapshots' blobs are flushed and its
// records written.
[[nodiscard]] Result<Proposal>
start_proposal(const Backend& backend, const std::string& project_id,
               const std::optional<std::string>& thread_id,
               const std::optional<std::string>& history_prompt,
               const std::optional<std::string>& chat_id, std::optional<SplitScan> project_files,
               const std::function<void(const Proposal&)>& workspace_written = {});

// Records the agent thread of a proposal just started (the record as given, updated in place).
// Takes the projects lock.
[[nodiscard]] Status set_proposal_thread(const Backend& backend, Proposal& proposal,
                                         const std::string& thread_id);

// Ends the turn of a running or repairing proposal: its workspace becomes the next generation's
// result and the proposal "ready" ("interrupted" when so ended or when cancel was requested), or
// "invalid" with the scan's message when the workspace cannot be read (that message is then the
// failure). Announces "project-review". Other states are left alone. Takes the projects lock; the
// second form is for a caller that holds it (`held`).
[[nodiscard]] Status finish_proposal_turn(const Backend& backend, const std::string& proposal_id,
                                          ThreadEnd how);
[[nodiscard]] Status finish_proposal_turn(const Backend& backend, const ProjectsGuard& held,
                                          const std::string& proposal_id, ThreadEnd how);

// The three steps of finish_proposal_turn, for the start-up's end of a turn whose process is
// gone, which lets go of the projects lock while it scans the workspace (which may be large or
// on a disk that stalls); the caller holds the proposal's claim (its folder's FileLock) all
// along, so that no other recovery ends the turn meanwhile. read_turn_ending reads, under the
// caller's guard `held`, the working proposal, its snapshot and its workspace's place (nothing
// for a proposal in another state); scan_turn_workspace reads the workspace and needs no lock;
// save_turn_ending, under `held` again, saves the ending as finish_proposal_turn does, unless the
// record has changed since it was read (then nothing). Fail as finish_proposal_turn.
//
// The snapshot is handled in its stored form, every content named by its blob id and never read:
// read_turn_ending links the snapshot's blobs into the next generation's blob folder (a missing
// one fails it), and the scan stores each workspace file as a blob there (a large one hashed and
// copied as a stream, and only when no blob of its id is there yet), all on disk before the save
// names them.
struct TurnEnding {
    Proposal proposal;
    StoredReview snapshot;
    std::filesystem::path next_blobs; // the next generation's blob folder
    std::filesystem::path workspace;
};
// A workspace's files by project-relative path, each named by its blob id.
using TurnFileIds = std::map<std::string, std::string>;
[[nodiscard]] Result<std::optional<TurnEnding>>
read_turn_ending(const Backend& backend, const ProjectsGuard& held, const std::string& proposal_id);
[[nodiscard]] Result<TurnFileIds> scan_turn_workspace(const TurnEnding& ending);
[[nodiscard]] Status save_turn_ending(const Backend& backend, const ProjectsGuard& held,
                                      TurnEnding ending, Result<TurnFileIds> files, ThreadEnd how);

// After "turn/completed": ends the proposals of the thread whose turn id is unset or equals
// `turn_id`. Stops at the first failure.
[[nodiscard]] Status end_turn_proposals(const Backend& backend, const std::string& project_id,
                                        const std::string& thread_id,
                                        const std::optional<std::string>& turn_id);

// Ends every proposal of the thread (the agent is gone, or the application shuts down).
[[nodiscard]] Status end_thread_proposals(const Backend& backend, const std::string& project_id,
                                          const std::string& thread_id, ThreadEnd how);

// Stores the running turn's id in the proposal. Takes the projects lock.
[[nodiscard]] Status set_proposal_turn(const Backend& backend, const std::string& proposal_id,
                                       const std::string& turn_id);

// Marks the running or repairing proposals of the thread as cancel-requested. Takes the projects
// lock.
[[nodiscard]] Status mark_proposals_cancelled(const Backend& backend, const std::string& project_id,
                                              const std::string& thread_id);

// Appends an accepted steering text to the recorded prompts of the thread's working proposals
// that record prompts, each at a new generation. Takes the projects lock.
[[nodiscard]] Status record_steer_prompt(const Backend& backend, const std::string& project_id,
                                         const std::string& thread_id, const std::string& text);

} // namespace quillora

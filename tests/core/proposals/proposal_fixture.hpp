#pragma once

// A git project with a registered id and proposals made the way an agent turn makes them:
// start_proposal, files written into the workspace, finish_proposal_turn.

#include "core/proposals/proposal_record.hpp"
#include "core/review/review.hpp"
#include "tests/support/test_support.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quillora::testing {

// Path to text; none deletes the file.
using TextChanges = std::map<std::string, std::optional<std::string>>;

FileMap file_map(const std::map<std::string, std::string>& texts);

// Writes, or deletes for none, each file under `root`.
void write_changes(const std::filesystem::path& root, const TextChanges& changes);

// Every file under `root` (".git" and ".codexorvel" left out), path to text.
std::map<std::string, std::string> read_tree(const std::filesystem::path& root);

// The permission bits of `path` itself (a link is not followed); 0 when it is missing.
unsigned mode_of(const std::filesystem::path& path);

// A project-relative path whose full path in `root` is as long as the system allows a path to be,
// give or take a few characters: it passes the path rules, but a temporary beside it is too long.
std::string longest_path(const std::filesystem::path& root);

class ProposalProject {
  public:
    // The project "project" in a fresh folder with `files` committed on branch "main", registered
    // in the data folder "data" of the same folder, its history prepared.
    explicit ProposalProject(const std::map<std::string, std::string>& files);
    // The same, its folder in `base` instead of the system's temporary folder.
    static ProposalProject in_folder(const std::filesystem::path& base,
                                     const std::map<std::string, std::string>& files) {
        return ProposalProject(base, files, 0);
    }

    // A proposal whose first turn (prompt `prompt`) wrote `changes` into its workspace; "ready" at
    // generation 2.
    Proposal make_proposal(const TextChanges& changes, const std::string& prompt = "Edit it");

    const std::filesystem::path& folder() const { return m_dir.path(); }
    std::filesystem::path data() const { return m_dir / "data"; }
    const std::filesystem::path& root() const { return m_root; }
    const std::string& id() const { return m_id; }
    std::filesystem::path proposal_folder(const std::string& proposal_id) const {
        return data() / "proposals" / proposal_id;
    }

  private:
    // (`int`: no braced list of files can name this one.)
    ProposalProject(const std::filesystem::path& base,
                    const std::map<std::string, std::string>& files, int);

    TempDir m_dir;
    std::filesystem::path m_root;
    std::string m_id;
};

// Runs the proposal operation `operation` ("proposal_apply", ...) on `proposal` at its
// generation, through a backend of the project's folder.
Result<std::string> run_operation(const ProposalProject& project, const Proposal& proposal,
                                  const std::string& operation);

// The proposal's stored record, read through a backend of the project's folder.
Proposal record_of(const ProposalProject& project, const Proposal& proposal);

// Starts a turn of a new proposal (prompt "Go", thread "chat-1") in a child instance on the
// project's folder that then ends without ending the turn: the turn stays "running", its process
// gone. A failure is a fatal failure of the test.
void start_turn_in_gone_instance(const ProposalProject& project);

} // namespace quillora::testing

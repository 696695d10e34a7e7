/*
 * Builds a real git project on disk, registers it and drives proposals through the same core calls
 * the program uses. Each helper opens a short-lived `TestBackend` on the project's folder, so
 * state passes between them through the disk and not through memory. The constructor must finish
 * first, since the other steps need the registered id and the prepared history. Setup failures
 * after the first commit throw, while the git steps only record a test failure.
 */
#include "tests/core/proposals/proposal_fixture.hpp"

#include "core/history/history_repository.hpp"
#include "core/history/project_access.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/proposals/proposal_operations.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/forked_child.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillora::testing {

namespace fs = std::filesystem;

FileMap file_map(const std::map<std::string, std::string>& texts) {
    FileMap files;
    for (const auto& [path, text] : texts)
        files[path] = bytes_of(text);
    return files;
}

void write_changes(const fs::path& root, const TextChanges& changes) {
    for (const auto& [path, text] : changes) {
        // Removing a path that does not exist is silent, and the folder that held a deleted file
        // stays even if it is now empty.
        if (text)
            write_bytes(root / path, *text);
        else
            fs::remove(root / path);
    }
}

std::map<std::string, std::string> read_tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        auto name = it->path().filename().string();
        if (it->is_directory() && (name == ".git" || name == ".codexorvel")) {
            // Has to be called before the loop's increment, which is what would step into the
            // folder. The name is matched at any depth, not just at the top.
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file())
            files[fs::relative(it->path(), root).generic_string()] = read_text(it->path());
    }
    return files;
}

ProposalProject::ProposalProject(const std::map<std::string, std::string>& files)
    : ProposalProject(std::filesystem::temp_directory_path(), files, 0) {}

ProposalProject::ProposalProject(const std::filesystem::path& base,
                                 const std::map<std::string, std::string>& files, int)
    : m_dir(base), m_root(m_dir / "project") {
    git_init(m_root);
    for (const auto& [path, text] : files)
        write_bytes(m_root / path, text);
    // EXPECT and not ASSERT: a fatal assertion returns from the function, which a constructor does
    // not allow.
    EXPECT_EQ(git(m_root, {"add", "-A"}).exit_code, 0);
    EXPECT_EQ(git(m_root, {"commit", "-q", "-m", "start"}).exit_code, 0);
    TestBackend test(m_dir.path());
    auto project = register_project(test.backend, m_root);
    if (!project)
        throw std::runtime_error(project.error());
    m_id = project->id;
    auto scanned = scan_workspace_files(m_root);
    // The order of the test matters: `*scanned` is read only once the scan is known to have
    // succeeded.
    if (!scanned || !prepare_history_repository(m_root, *scanned))
        throw std::runtime_error("history not prepared");
}

Proposal ProposalProject::make_proposal(const TextChanges& changes, const std::string& prompt) {
    // One backend spans the whole turn, so the turn is finished by the instance that started it.
    TestBackend test(m_dir.path());
    auto started = start_proposal(test.backend, m_id, std::nullopt, prompt, std::nullopt);
    if (!started)
        throw std::runtime_error(started.error());
    // The changes go into the proposal's workspace; the project's own files stay as they are until
    // an apply.
    write_changes(*proposal_files_dir(test.backend, *started), changes);
    auto finished = finish_proposal_turn(test.backend, started->id, ThreadEnd::Completed);
    if (!finished)
        throw std::runtime_error(finished.error());
    // Read again because `started` dates from before the turn ended and lacks its final state and
    // generation.
    return *load_proposal_state(test.backend, started->id);
}

Result<std::string> run_operation(const ProposalProject& project, const Proposal& proposal,
                                  const std::string& operation) {
    TestBackend test(project.folder());
    return run_proposal_operation(
        test.backend, project.id(), operation,
        {{"proposalId", proposal.id}, {"generation", proposal.generation}});
}

Proposal record_of(const ProposalProject& project, const Proposal& proposal) {
    TestBackend test(project.folder());
    return *load_proposal_state(test.backend, proposal.id);
}

unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return 0;
    // The mask drops the file type but keeps the setuid, setgid and sticky bits: 0100644 becomes
    // 0644.
    return info.st_mode & 07777;
}

std::string longest_path(const fs::path& root) {
    // With a root of 30 bytes, room is 4090 - 30 - 1 = 4059. Twenty folders of 201 bytes take
    // 4020, and the last 39 are 35 "x" and ".tex".
    auto room = 4090 - fs::canonical(root).native().size() - 1;
    // Folders of 200 bytes, about twenty deep: the length comes from the names, not from
    // thousands of levels that every walk of the tree would have to go down.
    const std::string folder(200, 'd');
    std::string path;
    // The 8 spare bytes keep the unsigned subtraction below from wrapping. At most 208 bytes
    // remain for the file name, within the usual limit of 255.
    while (path.size() + folder.size() + 1 + 8 <= room)
        path += folder + "/";
    path += std::string(room - path.size() - 4, 'x') + ".tex";
    return path;
}

void start_turn_in_gone_instance(const ProposalProject& project) {
    pid_t pid = fork_when_threads_sleep();
    if (pid == 0) {
        // `_exit` below skips this backend's destructor, so nothing gets to end the turn on the
        // way out.
        TestBackend gone(project.folder());
        auto started = start_proposal(gone.backend, project.id(), std::nullopt, "Go", "chat-1");
        ::_exit(started ? 42 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
}

} // namespace quillora::testing

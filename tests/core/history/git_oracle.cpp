/*
 * Runs git as a child process for the tests and gathers its exit code and output, with helpers
 * that prepare repositories and files and check a repository's state. The git calls go through
 * run_program(), which sets the same configuration and identity each time. Helpers that use ASSERT
 * return early on failure but don't stop their caller, so a test has to check for a fatal failure
 * itself if it depends on them.
 */
#include "tests/core/history/git_oracle.hpp"

#include "tests/support/forked_child.hpp"

#include <gtest/gtest.h>

#include <array>
#include <fcntl.h>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace quillora::testing {

// System and global git configuration are shut out so that the machine's settings can't change
// results. That also removes any configured user, so the names and addresses are given here, as a
// commit needs them.
GitRun run_program(const std::string& name, const std::vector<std::string>& arguments) {
    // Git's heap keeps what it frees: `git add` of thousands of files otherwise gives its heap
    // back and takes it again for each file, and on a virtual machine each such page costs much
    // (5,000 small files: 15 s of system time, 0.3 s with this).
    const PreparedExec program(name, arguments,
                               {{"GLIBC_TUNABLES", "glibc.malloc.trim_threshold=268435456:"
                                                   "glibc.malloc.top_pad=67108864"},
                                {"GIT_CONFIG_NOSYSTEM", "1"},
                                {"GIT_CONFIG_GLOBAL", "/dev/null"},
                                {"GIT_AUTHOR_NAME", "User"},
                                {"GIT_AUTHOR_EMAIL", "user@example.com"},
                                {"GIT_COMMITTER_NAME", "User"},
                                {"GIT_COMMITTER_EMAIL", "user@example.com"}});
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return {};
    // Both ends are closed on exec; the child's 1 and 2 are duplicates without that flag.
    pid_t pid = program.spawn_with_output(pipe_fds[1]);
    ::close(pipe_fds[1]);
    GitRun run;
    if (pid < 0) {
        ::close(pipe_fds[0]);
        run.exit_code = 127;
        return run;
    }
    std::array<char, 65536> buffer;
    ssize_t n;
    // read() reports the end once no write end is open, which is why the parent closed its own
    // copy above. The output is drained before waitpid(), since a child facing a full pipe would
    // block and never exit.
    while ((n = ::read(pipe_fds[0], buffer.data(), buffer.size())) > 0)
        run.output.append(buffer.data(), static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal has no exit code and is reported as -1.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

GitRun git(const std::filesystem::path& folder, std::initializer_list<std::string> args) {
    std::vector<std::string> arguments = {"-C", folder.string()};
    arguments.insert(arguments.end(), args.begin(), args.end());
    return run_program("git", arguments);
}

void git_init(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    auto run = git(folder, {"init", "-q", "-b", "main"});
    ASSERT_EQ(run.exit_code, 0) << run.output;
}

// Sets up a repository inside the project's state folder with one commit and an excludes setting
// of its own, plus a file of the same name and content in the project. The project itself gets no
// repository here.
std::filesystem::path make_legacy_history(const std::filesystem::path& project) {
    auto legacy = project / ".codexorvel" / "history";
    git_init(legacy);
    write_bytes(legacy / "a.tex", "old\n");
    git(legacy, {"add", "a.tex"});
    git(legacy, {"commit", "-qm", "legacy"});
    git(legacy, {"config", "core.excludesfile", "/x"});
    write_bytes(project / "a.tex", "old\n");
    return legacy;
}

// Checks three things: the objects are intact, no index lock was left behind, and the index
// matches HEAD. Changes in the working tree don't count.
void expect_repository_sound(const std::filesystem::path& folder) {
    auto fsck = git(folder, {"fsck", "--strict"});
    EXPECT_EQ(fsck.exit_code, 0) << fsck.output;
    auto git_dir = git(folder, {"rev-parse", "--git-dir"});
    auto dir = git_dir.output.substr(0, git_dir.output.find('\n'));
    // Git answers ".git" for an ordinary repository, relative to the folder, but an absolute path
    // when the git folder lies elsewhere.
    std::filesystem::path index_lock = std::filesystem::path(dir).is_absolute()
                                           ? std::filesystem::path(dir) / "index.lock"
                                           : folder / dir / "index.lock";
    EXPECT_FALSE(std::filesystem::exists(index_lock)) << index_lock;
    auto cached = git(folder, {"diff", "--cached", "--quiet"});
    EXPECT_EQ(cached.exit_code, 0) << "index differs from HEAD";
}

void write_bytes(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The tail starts at offset size, so the file ends up longer than size: 1000 with "end" gives 1003
// bytes. The part before it is a hole that reads as zeros. The parent folder must exist.
void write_sparse(const std::filesystem::path& path, std::uint64_t size, std::string_view tail) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size)),
              static_cast<ssize_t>(tail.size()));
    ::close(fd);
}

std::string line_of(std::string text) {
    // Drops every trailing line break but none inside the text. If nothing else is there,
    // find_last_not_of() gives npos, adding 1 wraps to 0, and the result is empty.
    text.erase(text.find_last_not_of('\n') + 1);
    return text;
}

} // namespace quillora::testing

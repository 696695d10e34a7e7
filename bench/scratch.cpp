/*
 * Gives a benchmark program one scratch folder as its temporary folder and removes it however the
 * program ends. start_scratch forks a watcher holding the read end of a pipe; remove_when_done
 * records each folder here and sends its name down that pipe. On a normal exit finish_scratch
 * removes the folders itself; if the program is killed, the closing pipe tells the watcher to do
 * it.
 */
#include "bench/scratch.hpp"
#include "tests/support/git_work_tree.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace quillora::bench {

namespace {

namespace fs = std::filesystem;

struct Scratch {
    std::vector<fs::path> folders;
    int watcher_input = -1;
    pid_t watcher = -1;
};

// Allocated once and not destroyed, so the exit handler can still use it while other statics are
// torn down.
Scratch& scratch() {
    static Scratch* state = new Scratch;
    return *state;
}

// Removes a folder even where a benchmark or a tool left folders without write permission.
void remove_folder(const fs::path& folder) {
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(
             folder, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // Each folder gets its permissions before the iterator descends into it. Symbolic links
        // are skipped because the change would reach their targets, perhaps outside the scratch
        // folder.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(folder, ignored);
}

// The watcher reads folder names, each ended by a NUL byte, until the program's end closes the
// pipe, then removes them.
[[noreturn]] void watch(int input) {
    std::string names;
    char buffer[4096];
    for (;;) {
        ssize_t count = ::read(input, buffer, sizeof buffer);
        if (count > 0) {
            names.append(buffer, static_cast<std::size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR)
            continue;
        break;
    }
    // Only names with their closing NUL count: after "/tmp/a\0/tmp/b" just /tmp/a is removed, so a
    // name cut short cannot select another folder.
    for (std::size_t at = 0, end; (end = names.find('\0', at)) != std::string::npos; at = end + 1)
        remove_folder(names.substr(at, end - at));
    ::_exit(0);
}

void start_watcher() {
    // Close-on-exec keeps programs run by the benchmark from holding the write end open, which
    // would delay the watcher's end of file.
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot create the scratch watcher's pipe");
    pid_t child = ::fork();
    if (child < 0)
        throw std::runtime_error("cannot start the scratch watcher");
    if (child == 0) {
        // Its own session: Ctrl-C in the terminal ends the benchmark, not its clean-up.
        ::setsid();
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(pipe[0], 3);
        // Lets go of the benchmark's terminal and output. The close_range after it also drops the
        // watcher's own copy of the write end, without which its read would never see the end.
        for (int fd : {0, 1, 2})
            ::dup2(null, fd);
        ::close_range(4, ~0U, 0);
        watch(3);
    }
    ::close(pipe[0]);
    scratch().watcher_input = pipe[1];
    scratch().watcher = child;
}

} // namespace

fs::path start_scratch(const std::string& program) {
    const auto temporary = fs::temp_directory_path();
    if (auto tree = testing::enclosing_git_work_tree(temporary))
        throw std::runtime_error("the temporary folder " + temporary.string() +
                                 " lies inside the git work tree " + tree->string() +
                                 ": the benchmarks' projects there would find its repository and "
                                 "write to it; set TMPDIR to a folder outside any git work tree");
    auto pattern = (temporary / ("quillora-bench-" + program + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a scratch folder from " + pattern);
    fs::path folder = pattern;
    // The watcher must run before remove_when_done, which writes to its pipe. TMPDIR changes last,
    // so later temporary paths fall inside the new folder.
    start_watcher();
    std::atexit(finish_scratch);
    remove_when_done(folder);
    ::setenv("TMPDIR", folder.c_str(), 1);
    return folder;
}

void remove_when_done(const fs::path& folder) {
    auto& state = scratch();
    state.folders.push_back(folder);
    std::string name = folder.string();
    name.push_back('\0');
    for (std::string_view rest = name; !rest.empty();) {
        ssize_t count = ::write(state.watcher_input, rest.data(), rest.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        rest.remove_prefix(static_cast<std::size_t>(count));
    }
}

void finish_scratch() {
    auto& state = scratch();
    for (const auto& folder : state.folders)
        remove_folder(folder);
    state.folders.clear();
    // Closing comes before waiting: the watcher exits only after end of file, so the reverse order
    // would hang. It finds the folders already gone and ignores the errors.
    if (state.watcher_input >= 0) {
        ::close(state.watcher_input);
        state.watcher_input = -1;
    }
    if (state.watcher > 0) {
        int status = 0;
        while (::waitpid(state.watcher, &status, 0) < 0 && errno == EINTR) {
        }
        state.watcher = -1;
    }
}

} // namespace quillora::bench

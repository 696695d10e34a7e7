/*
 * Builds what the tests stand on: throwaway folders and file trees, a running backend with its
 * events recorded, runs of shell commands and of the driver program, and readings of /proc about
 * other processes. A TestBackend and run_driver both use the data, home and temp folders under the
 * root they are given, so the two can work on the same state one after the other. The readers lean
 * on read_text giving an empty string for a file that cannot be opened, which is how process_alive
 * sees that a process has gone. A failed ASSERT_ in a helper returns from that helper alone, so
 * the calling test goes on unless it checks for it.
 */
#include "tests/support/test_support.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/shell_oracle.hpp"

#include "core/backend/lifecycle.hpp"
#include "platform/uuid.hpp"
#include "shell/host_messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillora::testing {

// temporary_root() runs before any folder is made, so nothing is left to remove when it throws.
TempDir::TempDir() : TempDir(temporary_root()) {}

TempDir::TempDir(const std::filesystem::path& base) {
    m_path = base / ("quillora-test-" + new_uuid_v4());
    std::filesystem::create_directories(m_path);
    // canonical needs an existing path, so it comes after the folder is made. With the links in
    // `base` resolved, m_path can be compared as text with paths that other code has resolved.
    m_path = std::filesystem::canonical(m_path);
}

TempDir::~TempDir() {
    // The error_code overloads keep the calls below from throwing filesystem errors out of a
    // destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
    if (!std::filesystem::exists(std::filesystem::symlink_status(m_path, ignored)))
        return;
    // Tests may leave read-only folders behind; make them writable, then remove what is left.
    for (auto it = std::filesystem::recursive_directory_iterator(
             m_path, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // The bits are added before the iterator moves on, since only the next increment opens
        // this folder. Files need no change: removing one takes write permission on its folder.
        // is_directory follows links, so links are ruled out separately; otherwise the target's
        // permissions, perhaps outside this tree, would change.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
    }
    std::filesystem::remove_all(m_path, ignored);
}

void RecordingSink::emit(BackendEvent event) {
    std::lock_guard lock(m_mutex);
    m_events.push_back(std::move(event));
}

void RecordingSink::clear() {
    std::lock_guard lock(m_mutex);
    m_events.clear();
}

// Returns a copy made under the lock, so a test can walk it while further events arrive.
std::vector<BackendEvent> RecordingSink::events() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}

void wait_for_start_up(const Backend& backend) {
    backend->start_up.jobs.wait();
}

namespace {
// Turns a failed creation into an exception, because a constructor's initialiser list has no other
// way to report it; ~TestBackend then does not run, as there is no complete object to shut down.
Backend make_backend(const std::filesystem::path& root, std::shared_ptr<RecordingSink> sink) {
    auto backend = create_backend({root / "data", root / "home", root / "temp"}, std::move(sink),
                                  std::make_shared<ShellHostMessages>());
    if (!backend)
        throw std::runtime_error(backend.error());
    wait_for_start_up(*backend);
    return *backend;
}
} // namespace

// `sink` is declared before `backend` in the class and is therefore set first, which make_backend
// needs. The test and the backend share the same sink.
TestBackend::TestBackend(const std::filesystem::path& root)
    : sink(std::make_shared<RecordingSink>()), backend(make_backend(root, sink)) {}

// Shuts down in the destructor body, while both members still exist. A test may have shut the same
// backend down itself before this, so shutdown_backend has to accept a second call.
TestBackend::~TestBackend() {
    shutdown_backend(backend);
}

void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
}

// A count of 1200 gives part-0 and part-1 with 500 files each and part-2 with the 200 files from
// file-1000.txt to file-1199.txt.
void write_many_files(const std::filesystem::path& folder, int count) {
    constexpr int k_per_folder = 500;
    for (int i = 0; i < count; ++i) {
        auto subfolder = folder / ("part-" + std::to_string(i / k_per_folder));
        // True for the first file of each subfolder (0, 500, 1000 and so on), so each folder is
        // made once, before anything is opened in it.
        if (i % k_per_folder == 0)
            std::filesystem::create_directories(subfolder);
        auto path = subfolder / ("file-" + std::to_string(i) + ".txt");
        int handle = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(handle, 0) << path;
        std::string text = std::to_string(i) + "\n";
        EXPECT_EQ(::write(handle, text.data(), text.size()), ssize_t(text.size()));
        ::close(handle);
    }
}

void write_program(const std::filesystem::path& path, const std::string& script) {
    write_text(path, "#!/bin/sh\n" + script + "\n");
    // Sets mode 0700, where write_executable sets 0755 and takes the whole text, its first line
    // included.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream buffer;
    // Reads to the end of the stream and asks for no size beforehand, which /proc files need
    // because they report a size of 0.
    buffer << file.rdbuf();
    return buffer.str();
}

std::set<std::string> names_in(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

void make_socket(const std::filesystem::path& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The strict bound leaves room for a closing zero byte, which the {} above has already put
    // there: with a sun_path of 108 bytes, a path of 107 fits and one of 108 does not.
    ASSERT_LT(path.native().size(), sizeof address.sun_path);
    std::copy(path.native().begin(), path.native().end(), address.sun_path);
    // bind is what creates the entry, and it fails when something already stands at `path`.
    // Closing the socket does not remove the entry.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

std::map<std::string, std::string> tree_snapshot(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        auto relative = fs::relative(entry.path(), folder).generic_string();
        // symlink_status describes the link itself; the iterator does not enter linked folders by
        // default either, so a link that points back up the tree cannot make the walk endless.
        auto status = entry.symlink_status();
        if (fs::is_symlink(status))
            entries[relative] = "link to " + fs::read_symlink(entry.path()).string();
        else if (fs::is_directory(status))
            entries[relative] = "folder";
        else
            entries[relative] = std::to_string(static_cast<unsigned>(status.permissions())) + " " +
                                read_text(entry.path());
    }
    return entries;
}

std::filesystem::path entry_with_prefix(const std::filesystem::path& folder,
                                        const std::string& prefix) {
    // Folder entries come in no fixed order, so a prefix should fit a single entry; with several,
    // whichever comes first is returned.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(prefix))
            return entry.path();
    return {};
}

void swap_for_link(const std::filesystem::path& folder, const std::filesystem::path& aside,
                   const std::filesystem::path& target) {
    // The rename has to come first, as the link cannot be made while `folder` still has the name.
    // `aside` must lie on the same file system, and a relative `target` is resolved from the
    // folder that holds the link.
    std::filesystem::rename(folder, aside);
    std::filesystem::create_directory_symlink(target, folder);
}

// Takes standard output alone and drops the exit status, so a command that fails silently looks
// like one that printed nothing. shell_transcript keeps both.
std::string shell_output(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t count;
        while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, count);
        ::pclose(pipe);
    }
    while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
        output.pop_back();
    return output;
}

void write_executable(const std::filesystem::path& path, const std::string& text) {
    write_text(path, text);
    std::filesystem::permissions(
        path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                  std::filesystem::perms::others_exec);
}

bool process_alive(int pid) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (true) {
        std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
        // The second field of stat is the program's name in parentheses, which may itself hold
        // spaces and parentheses, so the last ")" is sought. The state letter stands two places
        // after it: in "42 (a) b) S 1" the last ")" is at 8 and the "S" at 10.
        auto close = stat.rfind(')');
        bool alive = !stat.empty() && close != std::string::npos && close + 2 < stat.size() &&
                     stat[close + 2] != 'Z' && stat[close + 2] != 'X';
        // An ended process is reported at once, while a living one costs the full 5 seconds before
        // the answer is true.
        if (!alive || std::chrono::steady_clock::now() >= deadline)
            return alive;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<std::string> small_tmpfs_wrapper(const std::filesystem::path& folder,
                                             std::uint64_t bytes) {
    // The caller appends the program and its arguments. sh -c takes the first word after the
    // script as $0, here the folder, and the rest as "$@", so neither needs quoting of its own.
    // exec puts the program in the shell's place, which gives the caller its exit status directly.
    return {"/usr/bin/unshare",
            "-m",
            "/bin/sh",
            "-c",
            "/bin/mount -t tmpfs -o size=" + std::to_string(bytes) + " tmpfs \"$0\" && exec \"$@\"",
            folder.string()};
}

std::optional<std::string> small_tmpfs_unavailable() {
    if (::geteuid() != 0)
        return "a tmpfs of our own needs root";
    // Being root is not enough, as a container may refuse new namespaces even to root, so one is
    // tried out.
    if (std::system("/usr/bin/unshare -m /bin/true >/dev/null 2>&1") != 0)
        return "no mount namespaces here";
    return std::nullopt;
}

std::string shell_transcript(const std::string& command) {
    std::string output;
    // The parentheses make the redirection cover the whole command: in "a; b" it would otherwise
    // apply to b alone.
    FILE* pipe = ::popen(("(" + command + ") 2>&1").c_str(), "r");
    if (!pipe)
        return "(cannot start /bin/sh)";
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        output.append(buffer, n);
    int status = ::pclose(pipe);
    // The number is the wait status as pclose returns it, not the bare exit code: a command that
    // exits with 1 ends in "(exit 256)".
    return status == 0 ? output : output + "(exit " + std::to_string(status) + ")";
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + patient(limit);
    // The condition is asked before the clock is looked at, so it is tried at least once, and one
    // that comes true during the last sleep still counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

DriverRun run_driver(const std::filesystem::path& root, const std::string& input,
                     const std::vector<std::string>& extra_args, EndOfInput end) {
    auto input_path = root / "driver-input.jsonl";
    auto output_path = root / "driver-output.jsonl";
    auto error_path = root / "driver-error.txt";
    // The input is a complete file, so the driver meets its end right after the last line, perhaps
    // with work still running; `end` decides what happens to that work. The three files stay in
    // `root` for a look afterwards, and the next run there replaces them.
    write_text(input_path, input);
    // Paths and extra arguments stand in single quotes for the shell, so none of them may contain
    // a single quote.
    std::string command = std::string("'") + QUILLORA_DRIVER_PATH + "' --data '" +
                          (root / "data").string() + "' --home '" + (root / "home").string() +
                          "' --temp '" + (root / "temp").string() + "'";
    if (end == EndOfInput::WaitsForAnswers)
        command += " --wait-for-answers";
    for (const auto& arg : extra_args)
        command += " '" + arg + "'";
    command += " < '" + input_path.string() + "' > '" + output_path.string() + "' 2> '" +
               error_path.string() + "'";
    DriverRun run;
    int status = std::system(command.c_str());
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream lines(read_text(output_path));
    std::string line;
    while (std::getline(lines, line)) {
        // Every output line has to be a JSON value by itself. It is parsed twice because the order
        // of the keys is kept only in OrderedJson, where key_order reads it.
        run.lines.push_back(Json::parse(line));
        run.ordered_lines.push_back(OrderedJson::parse(line));
    }
    run.stderr_text = read_text(error_path);
    return run;
}

std::vector<std::string> key_order(const OrderedJson& value) {
    std::vector<std::string> keys;
    if (value.is_object())
        for (const auto& [key, member] : value.items())
            keys.push_back(key);
    return keys;
}

namespace {

// Gone is neither good nor bad news: the thread ended while it was being looked at and says
// nothing about the others.
enum class StopSignals { Blocked, Unblocked, Gone };

// One reading of a thread's /proc status: whether it blocks both stop signals, and how often it
// has left the processor so far (each sleep counts once).
struct StatusReading {
    bool blocked = false;
    unsigned long long switches = 0;
};

std::optional<StatusReading> read_status(const std::filesystem::path& task) {
    // Signal n is bit n - 1 of the mask, so SIGINT (2) and SIGTERM (15) give 0x4002. Both bits
    // must be set: a mask of 4000 has only SIGTERM and does not count as blocked.
    constexpr unsigned long long k_stop_bits = (1ULL << (SIGINT - 1)) | (1ULL << (SIGTERM - 1));
    std::ifstream status(task / "status");
    std::string line;
    std::optional<StatusReading> reading;
    while (std::getline(status, line)) {
        if (line.starts_with("SigBlk:")) {
            reading.emplace();
            reading->blocked =
                (std::stoull(line.substr(7), nullptr, 16) & k_stop_bits) == k_stop_bits;
        } else if (reading && line.find("ctxt_switches:") != std::string::npos) {
            // Two lines match, the voluntary and the nonvoluntary switches, and their counts are
            // added: 12 and 3 give 15. Both follow SigBlk in the file, so `reading` is already
            // set.
            reading->switches += std::stoull(line.substr(line.find(':') + 1));
        }
    }
    return reading;
}

// Where the thread sleeps ("0" while it runs or waits for a processor), none once it has gone.
std::optional<std::string> sleeping_place(const std::filesystem::path& task) {
    std::ifstream wchan(task / "wchan");
    if (!wchan)
        return std::nullopt;
    std::string where;
    std::getline(wchan, where);
    return where;
}

// The kernel's record of the thread's stop signals. While a thread waits in sigwait the kernel
// shows the signals it waits for as unblocked, from the call until the woken thread has run
// again (a thread woken by another signal, a child's SIGCHLD, may wait for a processor
// meanwhile); such a thread takes them itself, so they end nothing there. So a thread seen
// unblocked counts as leaving them to their default only when it sleeps elsewhere than in
// sigwait and has not run between the readings that show it: then the mask shown is its own.
// A thread that runs or waits for a processor is read again until it sleeps or shows them
// blocked.
StopSignals stop_signals_of(const std::filesystem::path& task) {
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        // The place of sleep is read between two status readings, so that equal switch counts
        // prove it belongs to the same sleep as the mask.
        auto first = read_status(task);
        if (!first)
            return StopSignals::Gone;
        if (first->blocked)
            return StopSignals::Blocked;
        auto where = sleeping_place(task);
        auto second = read_status(task);
        if (!where || !second)
            return StopSignals::Gone;
        if (second->blocked || where->find("sigtimedwait") != std::string::npos)
            return StopSignals::Blocked;
        // With 15 switches in both readings the thread slept all along and its mask is its own.
        // With 15 and then 16 it ran in between, and the loop reads everything again.
        bool asleep_throughout = *where != "0" && first->switches == second->switches;
        if (asleep_throughout)
            return StopSignals::Unblocked;
        // A hang guard only: a thread that never sleeps is one that keeps them unblocked.
        if (std::chrono::steady_clock::now() > give_up)
            return StopSignals::Unblocked;
        std::this_thread::yield();
    }
}

} // namespace

// A thread waiting for the stop signals in sigwait (the stop-signal watcher) counts as blocking
// them.
std::optional<bool> stop_signals_blocked_everywhere(int pid) {
    std::error_code error;
    std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
    if (error)
        return std::nullopt;
    bool any = false;
    for (const auto& task : tasks) {
        auto seen = stop_signals_of(task.path());
        if (seen == StopSignals::Unblocked)
            return false;
        if (seen == StopSignals::Blocked)
            any = true; // else the thread ended meanwhile
    }
    // With no thread left to judge the answer is none, so a process that ended during the walk
    // does not pass as blocking the signals.
    if (!any)
        return std::nullopt;
    return true;
}

} // namespace quillora::testing

// What the headless driver holds for hostile input, measured as the driver process's peak
// resident size (peak_rss_MiB, from its resource usage at exit) beside the bound the reference
// states for it (bound_MiB: what the driver may hold for its input, beyond its resident size when
// idle, idle_rss_MiB, measured by a driver given one short line):
//   - one large line of each shape: empty objects (refused past the value budget), numbers
//     (the same), and a `project_write` byte list (read straight into bytes);
//   - a full queue: 1 MiB lines behind a command that waits for the data folder's lock (held by
//     this program), stopped by SIGTERM once the queue has had time to fill;
//   - requests in flight with large members their command does not read: twelve
//     `quillora_list_projects` lines with a 100 MiB "pad" each against a loopback port that never
//     answers, stopped by SIGTERM once they have been read;
//   - one long token: a 250 MiB string, a number of a 1 and 250 million zeros; and two 250 MiB
//     strings back to back;
//   - `project_read` of a large file (512 MiB and 1 GiB), whose answer is written as it is made:
//     the file once and a bounded buffer (bound_MiB: the file and 64 MiB);
// and the stop with a client that does not read: seconds from SIGTERM to the exit of a driver
// whose standard output nobody reads while its input keeps coming (stop_s, against 2 s).
//
// The input's bound for every row but project_read is the reference's: the line being read, the
// queue, the line being parsed and the values of the requests in flight, each at most the line
// bound (the queue 16 MiB, or one longer line): 1 GiB with the default bound.

#include "bench/scratch.hpp"
#include "platform/fs/file_lock.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <optional>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr double k_mib = 1024.0 * 1024.0;
// The default line bound, which is also a line's value budget.
constexpr double k_line_bound_mib = 256;
// The queue's bound.
constexpr double k_queue_mib = 16;
// What the driver may hold for its input: the line read, the queue (one long line), the line
// parsed and the values of the requests in flight.
constexpr double k_input_bound_mib = 4 * k_line_bound_mib;

fs::path fresh_folder(const std::string& name) {
    auto folder = fs::temp_directory_path() / name;
    fs::remove_all(folder);
    fs::create_directories(folder / "home");
    return folder;
}

struct Ended {
    double peak_rss_mib = 0;
    double stop_seconds = 0;
};

// Runs the driver in `folder` with standard input from `input` (a file, or with `endless` a
// writer that never stops) and standard output into `output` (a file, or a pipe nobody reads),
// with `flags` after its folders.
// With `stop_after`, sends SIGTERM then; returns its peak resident size and the time from the
// signal to its exit.
Ended run_driver(const fs::path& folder, const fs::path& input,
                 std::optional<std::chrono::milliseconds> stop_after, bool unread_pipe = false,
                 const std::vector<std::string>& flags = {}) {
    std::vector<std::string> arguments = {
        QUILLORA_DRIVER_PATH,       "--data", (folder / "data").string(),        "--home",
        (folder / "home").string(), "--temp", fs::temp_directory_path().string()};
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (auto& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    int unread[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
    if (unread_pipe && ::pipe2(unread, O_CLOEXEC) == 0)
        posix_spawn_file_actions_adddup2(&actions, unread[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int error = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (unread[1] >= 0)
        ::close(unread[1]);
    if (error != 0)
        throw std::runtime_error("cannot start the driver");
    Ended ended;
    auto signalled = std::chrono::steady_clock::now();
    if (stop_after) {
        std::this_thread::sleep_for(*stop_after);
        signalled = std::chrono::steady_clock::now();
        ::kill(pid, SIGTERM);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    ended.stop_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    ended.peak_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    if (unread[0] >= 0)
        ::close(unread[0]);
    return ended;
}

// One request line whose args hold `count` repetitions of `element` under `key`.
void write_line(std::ofstream& out, const std::string& command, const std::string& key,
                const std::string& element, std::size_t count) {
    out << "{\"id\":1,\"command\":\"" << command << "\",\"args\":{\"projectId\":\"none\",\"path\":"
        << "\"a.tex\",\"" << key << "\":[";
    for (std::size_t i = 0; i < count; ++i)
        out << (i ? "," : "") << element;
    out << "]}}\n";
}

double idle_rss_mib() {
    static const double idle = [] {
        auto folder = fresh_folder("idle");
        std::ofstream(folder / "input") << "{\"id\":1,\"command\":\"nope\"}\n";
        return run_driver(folder, folder / "input", std::nullopt).peak_rss_mib;
    }();
    return idle;
}

void report(benchmark::State& state, const Ended& ended, double text_mib, double bound_mib) {
    state.counters["text_MiB"] = text_mib;
    state.counters["idle_rss_MiB"] = idle_rss_mib();
    state.counters["peak_rss_MiB"] = ended.peak_rss_mib;
    state.counters["bound_MiB"] = bound_mib;
    if (ended.peak_rss_mib > idle_rss_mib() + bound_mib)
        state.SkipWithError("the driver held more than its bound");
}

// One large line of a shape: `element` repeated to about `text_mib` of text.
void one_large_line(benchmark::State& state, const std::string& command, const std::string& key,
                    const std::string& element) {
    double text_mib = static_cast<double>(state.range(0));
    auto folder = fresh_folder("line");
    {
        std::ofstream out(folder / "input");
        write_line(out, command, key, element,
                   static_cast<std::size_t>(text_mib * k_mib / (element.size() + 1)));
    }
    Ended ended;
    for (auto _ : state)
        ended = run_driver(folder, folder / "input", std::nullopt);
    // The line read, and the line parsed with its value: up to twice the value budget, as the
    // reference states (the library's blocks, and those the allocator keeps after a container
    // grew).
    report(state, ended, text_mib, text_mib + text_mib + 2 * k_line_bound_mib);
}

void BM_LineOfEmptyObjects(benchmark::State& state) {
    one_large_line(state, "get_system_info", "pad", "{}");
}
void BM_LineOfNumbers(benchmark::State& state) {
    one_large_line(state, "get_system_info", "pad", "1");
}
void BM_ByteListOfAWrite(benchmark::State& state) {
    one_large_line(state, "project_write", "bytes", "255");
}

// 1 MiB lines queued behind a registration waiting for the data folder's lock.
void BM_FullQueue(benchmark::State& state) {
    auto folder = fresh_folder("queue");
    fs::create_directories(folder / "data");
    fs::create_directories(folder / "paper");
    constexpr int k_lines = 200;
    {
        std::ofstream out(folder / "input");
        out << "{\"id\":0,\"command\":\"project_register\",\"args\":{\"root\":\""
            << (folder / "paper").string() << "\"}}\n";
        for (int i = 1; i <= k_lines; ++i)
            out << "{\"id\":" << i << ",\"command\":\"nope\",\"args\":{\"pad\":\""
                << std::string(1 << 20, 'x') << "\"}}\n";
    }
    auto lock = FileLock::acquire(folder / "data");
    if (!lock) {
        state.SkipWithError(lock.error().c_str());
        return;
    }
    Ended ended;
    for (auto _ : state)
        ended = run_driver(folder, folder / "input", 3s);
    // The queue, one line beyond it being read, and one read's worth.
    report(state, ended, k_lines, k_queue_mib + 2);
}

// Requests in flight with a 100 MiB member their command does not read, against a loopback port
// that takes connections and never answers.
void BM_RequestsInFlightWithLargeUnknownMembers(benchmark::State& state) {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 64) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        state.SkipWithError("no loopback listener");
        return;
    }
    std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    auto folder = fresh_folder("in-flight");
    constexpr int k_lines = 12;
    {
        std::ofstream out(folder / "input");
        std::string pad(100u << 20, 'p');
        for (int i = 1; i <= k_lines; ++i)
            out << "{\"id\":" << i << ",\"command\":\"quillora_list_projects\",\"args\":{"
                << "\"serverUrl\":\"" << url << "\",\"apiKey\":\"key\",\"pad\":\"" << pad
                << "\"}}\n";
    }
    Ended ended;
    for (auto _ : state)
        ended = run_driver(folder, folder / "input", 8s);
    ::close(listener);
    report(state, ended, k_lines * 100.0, k_input_bound_mib);
}

// Lines of one long token each under "pad" of a command the driver does not know.
void long_tokens(benchmark::State& state, const std::string& token, int lines) {
    auto folder = fresh_folder("token");
    {
        std::ofstream out(folder / "input");
        for (int i = 1; i <= lines; ++i)
            out << "{\"id\":" << i << ",\"command\":\"nope\",\"args\":{\"pad\":" << token << "}}\n";
    }
    Ended ended;
    for (auto _ : state)
        ended = run_driver(folder, folder / "input", std::nullopt);
    report(state, ended, lines * static_cast<double>(token.size()) / k_mib, k_input_bound_mib);
}

void BM_OneLongString(benchmark::State& state) {
    long_tokens(state, "\"" + std::string(250u << 20, 's') + "\"", 1);
}
void BM_OneLongNumber(benchmark::State& state) {
    long_tokens(state, "1" + std::string(250'000'000, '0'), 1);
}
void BM_TwoLongLinesBackToBack(benchmark::State& state) {
    long_tokens(state, "\"" + std::string(250u << 20, 's') + "\"", 2);
}

// `project_read` of a file of `state.range(0)` MiB: a first run registers the project, a second
// reads the file (its answer goes to /dev/null).
void BM_ProjectReadOfALargeFile(benchmark::State& state) {
    auto folder = fresh_folder("read");
    fs::create_directories(folder / "paper");
    auto size = static_cast<std::size_t>(state.range(0)) << 20;
    {
        std::ofstream file(folder / "paper" / "large.bin", std::ios::binary);
        std::string block(1u << 20, '\x7f');
        for (std::size_t written = 0; written < size; written += block.size())
            file.write(block.data(), static_cast<std::streamsize>(block.size()));
        std::ofstream(folder / "register")
            << "{\"id\":1,\"command\":\"project_register\","
            << "\"args\":{\"root\":\"" << (folder / "paper").string() << "\"}}\n";
    }
    (void)run_driver(folder, folder / "register", std::nullopt);
    std::ifstream registry(folder / "data" / "projects.json");
    std::string text((std::istreambuf_iterator<char>(registry)), std::istreambuf_iterator<char>());
    auto at = text.find("\"id\"");
    auto open = text.find('"', text.find(':', at) + 1);
    std::string id = text.substr(open + 1, text.find('"', open + 1) - open - 1);
    std::ofstream(folder / "input") << "{\"id\":2,\"command\":\"project_read\",\"args\":{"
                                    << "\"projectId\":\"" << id << "\",\"path\":\"large.bin\"}}\n";
    Ended ended;
    for (auto _ : state)
        ended = run_driver(folder, folder / "input", std::nullopt, false, {"--wait-for-answers"});
    report(state, ended, 0, static_cast<double>(state.range(0)) + 64);
    fs::remove_all(folder);
}

// SIGTERM to a driver whose output nobody reads while its input keeps coming.
void BM_StopWithUnreadOutput(benchmark::State& state) {
    auto folder = fresh_folder("unread");
    {
        std::ofstream out(folder / "input");
        for (int i = 0; i < 200'000; ++i)
            out << "{\"id\":" << i << ",\"command\":\"get_system_info\"}\n";
    }
    Ended ended;
    for (auto _ : state)
        ended = run_driver(folder, folder / "input", 2s, true);
    state.counters["stop_s"] = ended.stop_seconds;
    if (ended.stop_seconds > 2.0)
        state.SkipWithError("the stop took longer than 2 s");
}

BENCHMARK(BM_LineOfEmptyObjects)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_LineOfNumbers)->Arg(8)->Arg(64)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ByteListOfAWrite)->Arg(64)->Arg(250)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_FullQueue)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RequestsInFlightWithLargeUnknownMembers)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OneLongString)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_OneLongNumber)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_TwoLongLinesBackToBack)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ProjectReadOfALargeFile)
    ->Arg(512)
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_StopWithUnreadOutput)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
} // namespace quillora

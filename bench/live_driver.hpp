#pragma once

// A live headless driver for the memory rows of driver_memory_bench: its input stays open, its
// answers are matched by id, and its resident size is read from /proc before, during and after a
// row.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace quillora::bench_driver {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A driver whose input stays open; its output is read by a thread that keeps of each line only
// its first bytes (an answer of a 512 MiB file is never held here). Its standard error goes to
// `errors` when one is named (a row that reads what it told), else nowhere.
class LiveDriver {
  public:
    explicit LiveDriver(const fs::path& folder, const fs::path& errors = {}) {
        int input[2];
        int output[2];
        if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipes");
        std::vector<std::string> arguments = {
            QUILLORA_DRIVER_PATH,       "--data", (folder / "data").string(),        "--home",
            (folder / "home").string(), "--temp", fs::temp_directory_path().string()};
        std::vector<char*> argv;
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, errors.empty() ? "/dev/null" : errors.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        int error = ::posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(input[0]);
        ::close(output[1]);
        m_input = input[1];
        m_output = output[0];
        if (error != 0)
            throw std::runtime_error("cannot start the driver");
        m_reader = std::thread([this] { read_output(); });
    }
    ~LiveDriver() {
        ::close(m_input);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_reader.join();
        ::close(m_output);
    }

    void send(const std::string& line) {
        std::string text = line + "\n";
        for (std::size_t at = 0; at < text.size();) {
            auto written = ::write(m_input, text.data() + at, text.size() - at);
            if (written <= 0)
                throw std::runtime_error("the driver's input closed");
            at += static_cast<std::size_t>(written);
        }
    }

    // The first bytes of the answer of request `id`, once it came (an empty text past `timeout`).
    std::string answer(int id, std::chrono::seconds timeout = 600s) {
        std::unique_lock lock(m_mutex);
        std::string key = "{\"id\":" + std::to_string(id) + ",";
        m_changed.wait_for(lock, timeout, [&] { return m_answers.contains(key) || m_ended; });
        auto found = m_answers.find(key);
        return found == m_answers.end() ? std::string() : found->second;
    }

    // Waits until `count` event lines came (false past `timeout`).
    bool events(int count, std::chrono::seconds timeout = 600s) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] { return m_events >= count || m_ended; }) &&
               m_events >= count;
    }

    // A "<key>: <n> kB" line of the driver's /proc status, in MiB.
    double status_mib(const std::string& key) const {
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with(key))
                return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
        return 0;
    }
    // Starts the driver's peak resident size afresh from its resident size now.
    void restart_peak() const {
        std::ofstream("/proc/" + std::to_string(m_pid) + "/clear_refs") << "5";
    }

  private:
    void read_output() {
        constexpr std::size_t k_kept = 300;
        std::string head;
        bool in_line = false;
        char buffer[1 << 16];
        for (;;) {
            auto got = ::read(m_output, buffer, sizeof buffer);
            if (got <= 0)
                break;
            for (ssize_t i = 0; i < got; ++i) {
                char byte = buffer[i];
                if (byte != '\n') {
                    if (head.size() < k_kept)
                        head.push_back(byte);
                    in_line = true;
                    continue;
                }
                if (in_line) {
                    auto comma = head.find(',');
                    std::lock_guard lock(m_mutex);
                    m_events += head.starts_with("{\"event\":");
                    if (head.starts_with("{\"id\":") && comma != std::string::npos)
                        m_answers[head.substr(0, comma + 1)] = head;
                    m_changed.notify_all();
                }
                head.clear();
                in_line = false;
            }
        }
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    }

    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::map<std::string, std::string> m_answers;
    bool m_ended = false;
    int m_events = 0;
};

inline fs::path fresh_folder(const std::string& name) {
    auto folder = fs::temp_directory_path() / name;
    fs::remove_all(folder);
    fs::create_directories(folder / "home");
    return folder;
}

// A small LaTeX project at `root` (made with its parents): a main.tex. Returns `root`.
inline fs::path write_paper(const fs::path& root) {
    fs::create_directories(root);
    std::ofstream(root / "main.tex") << "\\documentclass{article}\n";
    return root;
}

// A file of `size` bytes that holds no disk: `head`, then a hole.
inline void write_sparse(const fs::path& path, const std::string& head, std::size_t size) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << head;
    fs::resize_file(path, size);
}

// A request line: `command` with `args`, a JSON text.
inline std::string request_line(int id, const std::string& command, const std::string& args) {
    return "{\"id\":" + std::to_string(id) + ",\"command\":\"" + command + "\",\"args\":" + args +
           "}";
}

// A "project_service" request line of `operation` on `project`, with `args`, a JSON text.
inline std::string service_line(int id, const std::string& project, const std::string& operation,
                                const std::string& args = "{}") {
    return request_line(id, "project_service",
                        "{\"projectId\":\"" + project + "\",\"operation\":\"" + operation +
                            "\",\"args\":" + args + "}");
}

// `mib` MiB of empty objects in an array ([{},{},…]), written at `path`.
inline void write_empty_objects(const fs::path& path, std::size_t mib) {
    constexpr std::size_t k_mib = std::size_t{1} << 20;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string block;
    for (std::size_t i = 0; i < k_mib / 3; ++i)
        block += ",{}";
    out << "[{}";
    std::size_t written = 3;
    while (written + block.size() + 1 <= mib * k_mib) {
        out << block;
        written += block.size();
    }
    out << "]";
}

// Registers `root` and returns the project's id.
inline std::string register_project(LiveDriver& driver, int id, const fs::path& root) {
    driver.send("{\"id\":" + std::to_string(id) +
                ",\"command\":\"project_register\",\"args\":{\"root\":\"" + root.string() + "\"}}");
    auto answer = driver.answer(id);
    auto at = answer.find("\"id\":\"");
    if (at == std::string::npos)
        throw std::runtime_error("no project: " + answer);
    at += 6;
    return answer.substr(at, answer.find('"', at) - at);
}

// The "id" of the record an answer holds ("" without one).
inline std::string answered_id(const std::string& answer) {
    auto at = answer.find("\"id\":\"", answer.find("\"ok\":"));
    return at == std::string::npos ? std::string()
                                   : answer.substr(at + 6, answer.find('"', at + 6) - at - 6);
}

// Registers `root` (ids `id` to `id` + 2) and makes its history, whose first version records
// what it holds; returns the project's id and that version's id.
struct ProjectWithHistory {
    std::string id;
    std::string head;
};
inline ProjectWithHistory register_with_history(LiveDriver& driver, int id, const fs::path& root) {
    ProjectWithHistory project{register_project(driver, id, root), {}};
    driver.send(service_line(id + 1, project.id, "history_init"));
    if (driver.answer(id + 1).find("\"ok\":") == std::string::npos)
        throw std::runtime_error("no history: " + driver.answer(id + 1));
    driver.send(service_line(id + 2, project.id, "history_list", "{\"limit\":1}"));
    project.head = answered_id(driver.answer(id + 2));
    return project;
}

// How many of the answers of `ids` are errors (a row whose outcome is a refusal counts them).
inline int refused(LiveDriver& driver, const std::vector<int>& ids) {
    int count = 0;
    for (int id : ids)
        count += driver.answer(id).find("\"error\":") != std::string::npos;
    return count;
}

struct Row {
    double before_mib = 0;
    double peak_mib = 0;
    double idle_after_mib = 0;
    int answered = 0;
};

// Runs the row's requests (`ids`, sent by `send`) after the peak is started afresh, waits for
// their answers (counting those that succeeded) and for the idle driver's resident size.
template <class Send> Row run_row(LiveDriver& driver, const std::vector<int>& ids, Send send) {
    Row row;
    std::this_thread::sleep_for(500ms);
    row.before_mib = driver.status_mib("VmRSS:");
    driver.restart_peak();
    send();
    for (int id : ids)
        row.answered += driver.answer(id).find("\"ok\":") != std::string::npos;
    row.peak_mib = driver.status_mib("VmHWM:");
    std::this_thread::sleep_for(1s);
    row.idle_after_mib = driver.status_mib("VmRSS:");
    return row;
}

// Reports the row; a row that fails names `answer` (the first bytes of an answer that tells why).
inline void report(benchmark::State& state, const Row& row, std::size_t requests, double bound_mib,
                   const std::string& answer = {}) {
    state.counters["rss_before_MiB"] = row.before_mib;
    state.counters["peak_rss_MiB"] = row.peak_mib;
    state.counters["idle_after_MiB"] = row.idle_after_mib;
    state.counters["bound_MiB"] = bound_mib;
    state.counters["answered_ok"] = row.answered;
    if (static_cast<std::size_t>(row.answered) != requests)
        state.SkipWithError(("a request was not answered: " + answer.substr(0, 200)).c_str());
    else if (row.peak_mib > row.before_mib + bound_mib)
        state.SkipWithError(fmt::format("the driver held more than its bound: {:.0f} MiB at its "
                                        "peak, {:.0f} MiB before the row, {:.0f} MiB allowed; {}",
                                        row.peak_mib, row.before_mib, bound_mib,
                                        answer.substr(0, 200))
                                .c_str());
}

// A row on one project with a history, in a fresh folder `name`: `prepare`
// (driver, project, root) changes it before the row, `ask` (driver, project) sends the row's one
// request and returns its id; the row may hold `bound_mib` beyond what the driver held before it.
template <class Prepare, class Ask>
void history_row(benchmark::State& state, const std::string& name, double bound_mib,
                 Prepare prepare, Ask ask) {
    auto folder = fresh_folder(name);
    // A project inside a repository keeps its history in that repository: a scratch folder
    // (TMPDIR) in a checkout would measure, and write to, the checkout's.
    for (auto at = folder; !at.empty(); at = at.parent_path()) {
        if (fs::exists(at / ".git")) {
            state.SkipWithError(("the scratch folder lies in the git repository of " + at.string() +
                                 "; set TMPDIR outside any repository")
                                    .c_str());
            return;
        }
        if (at == at.parent_path())
            break;
    }
    auto paper = write_paper(folder / "paper");
    Row row;
    std::string answer;
    for (auto _ : state) {
        LiveDriver driver(folder);
        auto project = register_with_history(driver, 1, paper);
        prepare(driver, project, paper);
        int id = 0;
        // The peak is read once the answer came.
        row = run_row(driver, {}, [&] {
            id = ask(driver, project);
            (void)driver.answer(id);
        });
        answer = driver.answer(id);
        row.answered = answer.find("\"ok\":") != std::string::npos;
        state.SetLabel(answer.substr(0, 200));
    }
    report(state, row, 1, bound_mib, answer);
    fs::remove_all(folder);
}

} // namespace quillora::bench_driver

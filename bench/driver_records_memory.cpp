// The rows of driver_memory_bench that measure what records, skill files, collected pages and
// history texts cost the driver, through one live driver each (bench/live_driver.hpp):
//   - a paged web listing whose every page holds one new project with a 32 MiB name (each page
//     within the 64 MiB body bound), served until the driver stops asking: refused once the
//     collected projects would pass the whole;
//   - `list_installed_skills` of four 1 GiB `SKILL.md` (a front, then a hole), then
//     `get_skill_content` of one (refused before it is read);
//   - eight `codex_sessions` at once of a 31 MiB `sessions.json` of empty objects;
//   - "history_status" of a 1,536 MiB `history-state.json` (refused before it is read);
//   - "history_diff" of a committed 512 MiB text;
//   - the start over a 31 MiB `projects.json` of empty objects, to the answer of its first command;
//   - the start over three projects' 768 MiB acceptance intents, to "proposal_list" of the first
//     and the last (refused before they are read, and told on standard error and in the
//     projects' history warnings);
//   - the start over a 1,536 MiB stored review in its older inline form, to its `project_review`
//     (refused before it is read);
// and the start over a registry of 4,000 valid projects, outside any repository and in one git
// repository: seconds from the driver's start to the answers of its first command and of a
// command on the last project (start_s, last_s).
// Large files are sparse (no disk but their heads), but the 512 MiB text of the diff.

#include "bench/live_driver.hpp"
#include "bench/loopback_listener.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace quillora {
namespace {

using namespace bench_driver;
using Clock = std::chrono::steady_clock;

constexpr std::size_t k_mib = std::size_t{1} << 20;
constexpr double k_whole_mib = 1024;

// A loopback HTTP server whose every answer is a page of one new project with a name of
// `name_bytes`, without a total: a list that never ends. Connections are served one at a time.
class PagedServer {
  public:
    explicit PagedServer(std::size_t name_bytes) : m_name(name_bytes, 'n') {
        auto listener = bench::listen_on_loopback(8);
        m_socket = listener.socket;
        m_port = listener.port;
        m_thread = std::thread([this] { serve(); });
    }
    ~PagedServer() {
        m_stopped = true;
        ::shutdown(m_socket, SHUT_RDWR);
        m_thread.join();
        ::close(m_socket);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    int pages() const { return m_pages; }

  private:
    void serve() {
        while (!m_stopped) {
            int client = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            std::string request;
            char buffer[65536];
            while (request.find("\r\n\r\n") == std::string::npos) {
                auto got = ::read(client, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(got));
            }
            int page = ++m_pages;
            std::string head = "{\"projects\":[{\"id\":\"p" + std::to_string(page) +
                               "\",\"lastModified\":1,\"name\":\"";
            std::string tail = "\"}],\"limit\":1}";
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                                "Content-Length: " +
                                std::to_string(head.size() + m_name.size() + tail.size()) +
                                "\r\nConnection: close\r\n\r\n";
            send_all(client, reply + head);
            send_all(client, m_name);
            send_all(client, tail);
            ::close(client);
        }
    }
    static void send_all(int client, const std::string& text) {
        for (std::size_t at = 0; at < text.size();) {
            auto sent = ::send(client, text.data() + at, text.size() - at, MSG_NOSIGNAL);
            if (sent <= 0)
                return;
            at += static_cast<std::size_t>(sent);
        }
    }

    std::string m_name;
    int m_socket = -1;
    int m_port = 0;
    std::atomic<bool> m_stopped{false};
    std::atomic<int> m_pages{0};
    std::thread m_thread;
};

void BM_PagedListingOf32MiBNames(benchmark::State& state) {
    auto folder = fresh_folder("paged-listing");
    PagedServer server(32 * k_mib);
    Row row;
    std::string answer;
    for (auto _ : state) {
        LiveDriver driver(folder);
        row = run_row(driver, {1}, [&] {
            driver.send(
                request_line(1, "quillora_list_projects",
                             "{\"serverUrl\":\"" + server.url() + "\",\"apiKey\":\"bench-key\"}"));
        });
        row.answered = refused(driver, {1});
        answer = driver.answer(1);
        state.SetLabel(answer.substr(0, 200));
    }
    state.counters["pages"] = server.pages();
    // The whole, and a buffer.
    report(state, row, 1, k_whole_mib + 64, answer);
    fs::remove_all(folder);
}

void BM_SkillsOfFourLargeFiles(benchmark::State& state) {
    auto folder = fresh_folder("large-skills");
    for (int i = 0; i < 4; ++i)
        write_sparse(folder / "home" / ".agents" / "skills" / ("skill-" + std::to_string(i)) /
                         "SKILL.md",
                     "# Skill " + std::to_string(i) + "\n\nDescribed.\n\n", std::size_t{1} << 30);
    Row row;
    std::string answer;
    for (auto _ : state) {
        LiveDriver driver(folder);
        row = run_row(driver, {1, 2}, [&] {
            driver.send(request_line(1, "list_installed_skills", "{\"projectPath\":null}"));
            driver.send(request_line(2, "get_skill_content",
                                     "{\"skillFolder\":\"skill-0\",\"projectPath\":null}"));
        });
        // The list answered, the content refused.
        row.answered =
            (driver.answer(1).find("\"ok\":") != std::string::npos) + refused(driver, {2});
        answer = driver.answer(2);
        state.SetLabel(answer.substr(0, 200));
    }
    // A buffer or two.
    report(state, row, 2, 64, answer);
    fs::remove_all(folder);
}

void BM_EightSessionsOf31MiB(benchmark::State& state) {
    auto folder = fresh_folder("eight-sessions");
    fs::create_directories(folder / "paper");
    write_empty_objects(folder / "data" / "sessions.json", 31);
    Row row;
    for (auto _ : state) {
        LiveDriver driver(folder);
        auto project = register_project(driver, 1, folder / "paper");
        std::vector<int> ids = {11, 12, 13, 14, 15, 16, 17, 18};
        row = run_row(driver, ids, [&] {
            for (int id : ids)
                driver.send(
                    request_line(id, "codex_sessions", "{\"projectId\":\"" + project + "\"}"));
        });
        // Each refused as a value larger than the stored records' bound.
        row.answered = refused(driver, ids);
        state.SetLabel(driver.answer(ids.back()).substr(0, 200));
    }
    report(state, row, 8, k_whole_mib + 64);
    fs::remove_all(folder);
}

void BM_HistoryStateOf1536MiB(benchmark::State& state) {
    auto folder = fresh_folder("large-history-state");
    std::ofstream(folder / "paper" / "main.tex") << "\\documentclass{article}\n";
    write_sparse(folder / "paper" / ".codexorvel" / "history-state.json", "{\"pending\":[",
                 std::size_t{1536} << 20);
    Row row;
    std::string answer;
    for (auto _ : state) {
        LiveDriver driver(folder);
        auto project = register_project(driver, 1, folder / "paper");
        row =
            run_row(driver, {2}, [&] { driver.send(service_line(2, project, "history_status")); });
        row.answered = refused(driver, {2});
        answer = driver.answer(2);
        state.SetLabel(answer.substr(0, 200));
    }
    report(state, row, 1, 64, answer);
    fs::remove_all(folder);
}

void BM_HistoryDiffOf512MiB(benchmark::State& state) {
    std::string second;
    // The whole, and a buffer.
    history_row(
        state, "large-diff", k_whole_mib + 64,
        [&](LiveDriver& driver, const ProjectWithHistory& project, const fs::path& paper) {
            std::ofstream text(paper / "large.tex", std::ios::binary | std::ios::trunc);
            std::string block(k_mib, 'a');
            for (std::size_t i = 0; i < k_mib; i += 64)
                block[i] = '\n';
            for (int i = 0; i < 512; ++i)
                text << block;
            text.close();
            driver.send(
                service_line(4, project.id, "history_snapshot", "{\"message\":\"second\"}"));
            second = driver.answer(4);
        },
        [&](LiveDriver& driver, const ProjectWithHistory& project) {
            driver.send(service_line(5, project.id, "history_diff",
                                     "{\"fromId\":\"" + project.head + "\",\"toId\":\"" +
                                         answered_id(second) + "\"}"));
            return 5;
        });
}

// Times a driver from its start to the answer of `first` and of `last` (ids 1 and 2), and reads
// its peak resident size after them.
void start_up_row(benchmark::State& state, const fs::path& folder, const std::string& first,
                  const std::string& last, const fs::path& errors = {}) {
    double start_seconds = 0;
    double last_seconds = 0;
    double peak = 0;
    double idle_after = 0;
    std::string answer;
    for (auto _ : state) {
        auto start = Clock::now();
        LiveDriver driver(folder, errors);
        driver.send(first);
        answer = driver.answer(1);
        start_seconds = std::chrono::duration<double>(Clock::now() - start).count();
        driver.send(last);
        (void)driver.answer(2);
        last_seconds = std::chrono::duration<double>(Clock::now() - start).count();
        state.SetIterationTime(start_seconds);
        peak = driver.status_mib("VmHWM:");
        // What the idle driver keeps a second after its first commands (the start-up's work
        // with them).
        std::this_thread::sleep_for(1s);
        idle_after = driver.status_mib("VmRSS:");
    }
    state.counters["idle_after_MiB"] = idle_after;
    state.counters["start_s"] = start_seconds;
    state.counters["last_s"] = last_seconds;
    state.counters["peak_rss_MiB"] = peak;
    state.counters["bound_MiB"] = k_whole_mib;
    state.SetLabel(answer.substr(0, 160));
    if (answer.empty())
        state.SkipWithError("no answer");
    else if (peak > k_whole_mib + 64)
        state.SkipWithError("the driver held more than its whole");
}

void BM_StartOverA31MiBRegistry(benchmark::State& state) {
    auto folder = fresh_folder("large-registry");
    write_empty_objects(folder / "data" / "projects.json", 31);
    start_up_row(state, folder, request_line(1, "list_default_projects", "{}"),
                 request_line(2, "list_default_projects", "{}"));
    fs::remove_all(folder);
}

// With a first argument of 1 the projects lie in one git repository (made by `git init` of the
// folder that holds them), as a user's projects kept under version control together do.
void BM_StartOverFourThousandProjects(benchmark::State& state) {
    auto folder = fresh_folder("many-projects");
    constexpr int k_projects = 4000;
    fs::create_directories(folder / "projects");
    if (state.range(0) == 1 &&
        std::system(("git init -q '" + (folder / "projects").string() + "'").c_str()) != 0) {
        state.SkipWithError("git init failed");
        return;
    }
    auto id_of = [](int i) { return fmt::format("00000000-0000-4000-8000-{:012d}", i); };
    {
        fs::create_directories(folder / "data");
        std::ofstream registry(folder / "data" / "projects.json");
        registry << "[";
        for (int i = 0; i < k_projects; ++i) {
            auto root = folder / "projects" / fmt::format("p{}", i);
            fs::create_directories(root);
            std::ofstream(root / "main.tex") << "\\documentclass{article}\n";
            registry << (i ? "," : "") << "{\"id\":\"" << id_of(i) << "\",\"root\":\""
                     << root.string() << "\",\"name\":\"p" << i << "\"}";
        }
        registry << "]";
    }
    start_up_row(
        state, folder, request_line(1, "project_list", "{\"projectId\":\"" + id_of(0) + "\"}"),
        request_line(2, "project_list", "{\"projectId\":\"" + id_of(k_projects - 1) + "\"}"));
    fs::remove_all(folder);
}

// Registers `count` projects of the row's folder (paper-0, paper-1, …) through a driver that then
// ends, and returns their ids: a later driver starts over them.
std::vector<std::string> registered_projects(const fs::path& folder, int count) {
    std::vector<std::string> projects;
    LiveDriver driver(folder);
    for (int i = 0; i < count; ++i) {
        projects.push_back(
            register_project(driver, 1 + i, write_paper(folder / fmt::format("paper-{}", i))));
    }
    return projects;
}

std::string proposals_of(int id, const std::string& project) {
    return service_line(id, project, "proposal_list");
}

void BM_StartOverThreeIntentsOf768MiB(benchmark::State& state) {
    auto folder = fresh_folder("large-intents");
    auto projects = registered_projects(folder, 3);
    for (const auto& project : projects)
        write_sparse(folder / "data" / ("history-accept-" + project + ".json"),
                     "{\"projectId\":\"" + project + "\",\"review\":{\"before\":{\"a.tex\":[",
                     std::size_t{768} << 20);
    auto errors = folder / "stderr.txt";
    start_up_row(state, folder, proposals_of(1, projects[0]), proposals_of(2, projects[2]), errors);
    // A start-up step that cannot finish says so on standard error and in the project's history
    // warning: the first and the last project had answered, so their steps had run.
    std::ifstream told(errors);
    std::string line;
    int lines = 0;
    std::string first_line;
    while (std::getline(told, line))
        if (line.find("could not finish") != std::string::npos) {
            lines += 1;
            if (first_line.empty())
                first_line = line;
        }
    int warned = 0;
    for (int i : {0, 2}) {
        std::ifstream state_file(folder / fmt::format("paper-{}", i) / ".codexorvel" /
                                 "history-state.json");
        std::string text((std::istreambuf_iterator<char>(state_file)), {});
        warned += text.find("could not finish") != std::string::npos;
    }
    state.counters["stderr_lines"] = lines;
    state.counters["warned"] = warned;
    if (!first_line.empty())
        state.SetLabel(first_line.substr(0, 200));
    if (lines < 2 || warned != 2)
        state.SkipWithError(fmt::format("the unfinished steps were not told: {} lines on "
                                        "standard error, {} of 2 warnings",
                                        lines, warned)
                                .c_str());
    fs::remove_all(folder);
}

void BM_InlineReviewOf1536MiB(benchmark::State& state) {
    auto folder = fresh_folder("large-inline-review");
    auto project = registered_projects(folder, 1).front();
    write_sparse(folder / "data" / ("review-" + project + ".json"),
                 "{\"projectId\":\"" + project + "\",\"before\":{\"a.tex\":[",
                 std::size_t{1536} << 20);
    start_up_row(state, folder,
                 request_line(1, "project_review", "{\"projectId\":\"" + project + "\"}"),
                 proposals_of(2, project));
    fs::remove_all(folder);
}

BENCHMARK(BM_PagedListingOf32MiBNames)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SkillsOfFourLargeFiles)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_EightSessionsOf31MiB)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HistoryStateOf1536MiB)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HistoryDiffOf512MiB)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StartOverA31MiBRegistry)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_StartOverFourThousandProjects)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

BENCHMARK(BM_StartOverThreeIntentsOf768MiB)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_InlineReviewOf1536MiB)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

} // namespace
} // namespace quillora

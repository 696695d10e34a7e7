// The rows of driver_memory_bench that measure what the bodies and lines of the driver's peers
// cost it, through one live driver each (bench/live_driver.hpp):
//   - a web service's project listing of 16 and 64 MiB of empty arrays ({"projects":[[],[],…]}),
//     served by a loopback server that answers every request with it;
//   - an agent's reply line of 120 MiB of small objects ([{"a":1},…]);
//   - an agent's notification of 100 MiB, forwarded as "codex-event";
//   - sixteen listings of 64 MiB sent at once;
//   - the mixed rows: one (and sixteen) listings of 64 MiB, an agent's reply line of 120 MiB,
//     six `project_read` lines of one 512 MiB file (and two `js_log` lines of 250 MiB), sent at
//     once; and the same beside a listing of a server that never answers, sent first, whose room
//     the long lines do not wait for.
// The agent is a short Python script named as the driver's agent program.

#include "bench/live_driver.hpp"
#include "bench/loopback_listener.hpp"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace quillora {
namespace {

using namespace bench_driver;

constexpr std::size_t k_mib = std::size_t{1} << 20;

// A loopback HTTP server that answers every request with `body`, each connection on a thread of
// its own, then closes the connection.
class BodyServer {
  public:
    explicit BodyServer(std::string body) : m_body(std::move(body)) {
        auto listener = bench::listen_on_loopback(8);
        m_socket = listener.socket;
        m_port = listener.port;
        m_thread = std::thread([this] { serve(); });
    }
    ~BodyServer() {
        m_stopped = true;
        ::shutdown(m_socket, SHUT_RDWR);
        m_thread.join();
        for (auto& client : m_clients)
            client.join();
        ::close(m_socket);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

  private:
    void serve() {
        while (!m_stopped) {
            int client = ::accept4(m_socket, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            m_clients.emplace_back([this, client] {
                answer(client);
                ::close(client);
            });
        }
    }
    // Reads the request (its head, then a body of its Content-Length) and sends the body.
    void answer(int client) {
        std::string request;
        char buffer[65536];
        std::size_t end = std::string::npos;
        while ((end = request.find("\r\n\r\n")) == std::string::npos) {
            auto got = ::read(client, buffer, sizeof buffer);
            if (got <= 0)
                return;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        std::size_t length = 0;
        for (const char* key : {"Content-Length: ", "content-length: "})
            if (auto at = request.find(key); at != std::string::npos && at < end)
                length = std::strtoul(request.c_str() + at + std::strlen(key), nullptr, 10);
        for (std::size_t have = request.size() - end - 4; have < length;) {
            auto got = ::read(client, buffer, sizeof buffer);
            if (got <= 0)
                return;
            have += static_cast<std::size_t>(got);
        }
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(m_body.size()) + "\r\nConnection: close\r\n\r\n";
        send_all(client, head);
        send_all(client, m_body);
    }
    static void send_all(int client, const std::string& text) {
        for (std::size_t at = 0; at < text.size();) {
            auto sent = ::send(client, text.data() + at, text.size() - at, MSG_NOSIGNAL);
            if (sent <= 0)
                return;
            at += static_cast<std::size_t>(sent);
        }
    }

    std::string m_body;
    int m_socket = -1;
    int m_port = 0;
    std::atomic<bool> m_stopped{false};
    std::thread m_thread;
    std::vector<std::thread> m_clients; // touched by the accepting thread only, then joined
};

// `open`, then `element` repeated comma-separated, then `close`: `bytes` bytes at most.
std::string flat(const std::string& open, const std::string& element, std::size_t bytes,
                 const std::string& close) {
    std::size_t count = (bytes - open.size() - close.size() + 1) / (element.size() + 1);
    std::string text = open;
    text.reserve(bytes);
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0)
            text += ',';
        text += element;
    }
    return text + close;
}

void BM_SyncListingOfEmptyArrays(benchmark::State& state) {
    auto size = static_cast<std::size_t>(state.range(0)) * k_mib;
    auto folder = fresh_folder("sync-listing");
    BodyServer server(flat("{\"projects\":[", "[]", size, "]}"));
    Row row;
    for (auto _ : state) {
        LiveDriver driver(folder);
        row = run_row(driver, {1}, [&] {
            driver.send(
                "{\"id\":1,\"command\":\"quillora_list_projects\",\"args\":{\"serverUrl\":\"" +
                server.url() + "\",\"apiKey\":\"bench-key\"}}");
        });
        // An error answer is this row's outcome: the listing costs past the bound on a peer's
        // JSON.
        row.answered = driver.answer(1).find("\"error\":") != std::string::npos;
    }
    // The body, the bound on a peer's JSON (256 MiB) and a buffer.
    report(state, row, 1, static_cast<double>(state.range(0)) + 256 + 64);
    fs::remove_all(folder);
}

// Writes the agent script that answers "initialize", and "account/logout" as `logout` (Python
// statements; `i` is the request's id, `out` the standard output).
void write_agent(const fs::path& folder, const std::string& logout) {
    auto script = folder / "agent.py";
    std::ofstream(script) << "#!/usr/bin/env python3\n"
                             "import json, sys\n"
                             "out = sys.stdout\n"
                             "for line in sys.stdin:\n"
                             "    message = json.loads(line)\n"
                             "    if 'id' not in message or 'method' not in message:\n"
                             "        continue\n"
                             "    i = message['id']\n"
                             "    if message['method'] == 'initialize':\n"
                             "        out.write(json.dumps({'id': i, 'result': {'userAgent': "
                             "'bench'}}) + '\\n')\n"
                             "    elif message['method'] == 'account/logout':\n"
                          << logout << "    out.flush()\n";
    fs::permissions(script, fs::perms::owner_all);
    fs::create_directories(folder / "data");
    std::ofstream(folder / "data" / "codex-path.txt") << script.string();
}

void BM_AgentLineOfSmallObjects(benchmark::State& state) {
    auto folder = fresh_folder("agent-line");
    write_agent(folder, "        out.write('{\"id\":%d,\"result\":[' % i)\n"
                        "        for _ in range(120):\n"
                        "            out.write('{\"a\":1},' * 131072)\n"
                        "        out.write('{\"a\":1}]}\\n')\n");
    Row row;
    for (auto _ : state) {
        LiveDriver driver(folder);
        row = run_row(driver, {1}, [&] {
            driver.send(
                "{\"id\":1,\"command\":\"codex_account\",\"args\":{\"action\":\"logout\"}}");
        });
        row.answered = driver.answer(1).find("\"error\":") != std::string::npos;
    }
    // The whole the process states (1 GiB) and a buffer: the line, what its reading costs up to
    // the bound on a peer's JSON, and the reader's buffers.
    report(state, row, 1, 1024 + 64);
    fs::remove_all(folder);
}

void BM_AgentNotificationOf100MiB(benchmark::State& state) {
    auto folder = fresh_folder("agent-notification");
    write_agent(folder, "        out.write('{\"method\":\"bench/large\",\"params\":{\"text\":\"')\n"
                        "        for _ in range(100):\n"
                        "            out.write('x' * 1048576)\n"
                        "        out.write('\"}}\\n')\n"
                        "        out.write(json.dumps({'id': i, 'result': {}}) + '\\n')\n");
    Row row;
    for (auto _ : state) {
        LiveDriver driver(folder);
        row = run_row(driver, {1}, [&] {
            driver.send(
                "{\"id\":1,\"command\":\"codex_account\",\"args\":{\"action\":\"logout\"}}");
            (void)driver.events(1);
        });
    }
    // The whole the process states (1 GiB) and a buffer: the line, its value and the event's
    // text.
    report(state, row, 1, 1024 + 64);
    fs::remove_all(folder);
}

// The whole that the requests, answers and peers' bodies in flight share by default.
constexpr double k_whole_mib = 1024;

std::string listing_line(int id, const std::string& url) {
    return "{\"id\":" + std::to_string(id) +
           ",\"command\":\"quillora_list_projects\",\"args\":{\"serverUrl\":\"" + url +
           "\",\"apiKey\":\"bench-key\"}}";
}
std::string listing_line(int id, const BodyServer& server) {
    return listing_line(id, server.url());
}

// A loopback port that takes connections and never answers: a listing sent there holds its room
// until the driver stops.
class SilentPort {
  public:
    SilentPort() {
        auto listener = bench::listen_on_loopback(64);
        m_socket = listener.socket;
        m_port = listener.port;
    }
    ~SilentPort() { ::close(m_socket); }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

  private:
    int m_socket = -1;
    int m_port = 0;
};

void BM_SixteenListingsAtOnce(benchmark::State& state) {
    auto folder = fresh_folder("sixteen-listings");
    BodyServer server(flat("{\"projects\":[", "[]", 64 * k_mib, "]}"));
    std::vector<int> ids;
    for (int id = 1; id <= 16; ++id)
        ids.push_back(id);
    Row row;
    int refused = 0;
    for (auto _ : state) {
        LiveDriver driver(folder);
        row = run_row(driver, {}, [&] {
            for (int id : ids)
                driver.send(listing_line(id, server));
            for (int id : ids)
                refused += driver.answer(id).find("\"error\":") != std::string::npos;
        });
    }
    // Each listing costs past the bound on a peer's JSON: all sixteen are refused, some after
    // waiting for room.
    row.answered = refused == 16 ? 0 : -1;
    report(state, row, 0, k_whole_mib + 64);
    fs::remove_all(folder);
}

// Listings of 64 MiB (the first argument), an agent's reply line of 120 MiB, six `project_read`
// lines of one 512 MiB file and `js_log` lines of 250 MiB (the second argument), sent at once,
// after listings of a server that never answers (the third argument), which hold their room
// until the driver stops.
void BM_MixedListingAgentLineAndReads(benchmark::State& state) {
    auto folder = fresh_folder("mixed-peers");
    BodyServer server(flat("{\"projects\":[", "[]", 64 * k_mib, "]}"));
    SilentPort silent;
    write_agent(folder, "        out.write('{\"id\":%d,\"result\":[' % i)\n"
                        "        for _ in range(120):\n"
                        "            out.write('{\"a\":1},' * 131072)\n"
                        "        out.write('{\"a\":1}]}\\n')\n");
    write_sparse(folder / "paper" / "large.bin", "", std::size_t{512} << 20);
    std::vector<int> listings;
    for (int id = 1; id <= state.range(0); ++id)
        listings.push_back(100 + id);
    std::vector<int> refusable = listings;
    refusable.push_back(3);
    std::vector<int> answered = {11, 12, 13, 14, 15, 16};
    for (int id = 1; id <= state.range(1); ++id)
        answered.push_back(20 + id);
    std::string log_line =
        "{\"command\":\"js_log\",\"args\":{\"msg\":\"" + std::string(250 * k_mib, 'l') + "\"}}";
    Row row;
    int refused = 0;
    for (auto _ : state) {
        LiveDriver driver(folder);
        auto project = register_project(driver, 1, folder / "paper");
        row = run_row(driver, answered, [&] {
            for (int id = 1; id <= state.range(2); ++id)
                driver.send(listing_line(200 + id, silent.url()));
            for (int id : listings)
                driver.send(listing_line(id, server));
            driver.send(
                "{\"id\":3,\"command\":\"codex_account\",\"args\":{\"action\":\"logout\"}}");
            for (int id : answered) {
                if (id > 20) {
                    driver.send("{\"id\":" + std::to_string(id) + "," + log_line.substr(1));
                    continue;
                }
                driver.send("{\"id\":" + std::to_string(id) +
                            ",\"command\":\"project_read\",\"args\":{\"projectId\":\"" + project +
                            "\",\"path\":\"large.bin\"}}");
            }
            for (int id : refusable)
                refused += driver.answer(id).find("\"error\":") != std::string::npos;
        });
    }
    // The listings and the agent's line cost past the bound on a peer's JSON; the reads and the
    // log lines answer.
    state.counters["refused"] = refused;
    if (refused != state.range(0) + 1)
        row.answered = -1;
    report(state, row, answered.size(), k_whole_mib + 64);
    fs::remove_all(folder);
}

BENCHMARK(BM_SyncListingOfEmptyArrays)
    ->Arg(16)
    ->Arg(64)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_AgentLineOfSmallObjects)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_AgentNotificationOf100MiB)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SixteenListingsAtOnce)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_MixedListingAgentLineAndReads)
    ->Args({1, 0, 0})
    ->Args({16, 2, 0})
    ->Args({16, 2, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace
} // namespace quillora

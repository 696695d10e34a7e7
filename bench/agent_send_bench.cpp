// codex_send through the headless driver, to its answer, for a prompt in a new chat of a
// 1,000-file, 20 MB project whose history is prepared; beside `cp -a` of the project plus a bare
// client's "thread/start" and "turn/start" on the same agent program and scripted model. Each
// turn is let finish outside the measured time. The argument is the MB of other data left dirty
// on the same disk before each iteration (written without a flush, outside the measured time,
// and removed after it): no step of the send may wait for what other programs wrote. Needs the
// agent program of scripts/bootstrap.sh.

#include "bench/scratch.hpp"
#include "platform/process/piped_child.hpp"
#include "platform/uuid.hpp"
#include "tests/support/agent_support.hpp"
#include "tests/support/model_server.hpp"
#include "tests/support/test_support.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

namespace fs = std::filesystem;
using namespace quillora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int k_files = 1000;
constexpr std::size_t k_file_bytes = 20 * 1000;

bool is_turn_completed(const Json& line, const Json& turn_id) {
    return line.is_object() && line.value("method", Json()) == "turn/completed" &&
           line["params"]["turn"].value("id", Json()) == turn_id;
}

// The agent program spoken to directly: one request at a time, lines matched by id.
class BareClient {
  public:
    explicit BareClient(const testing::AgentHome& home) {
        ChildSpec spec;
        spec.program = testing::real_agent_binary();
        spec.args = {"app-server"};
        spec.environment = home.environment();
        m_child = std::move(PipedChild::start(spec).value());
        m_input = m_child->take_stdin();
        m_output = std::make_unique<LineReader>(m_child->take_stdout());
        m_errors = std::thread([reader = LineReader(m_child->take_stderr())]() mutable {
            while (true) {
                auto line = reader.next_line();
                if (!line || !*line)
                    break;
            }
        });
        request("initialize", {{"clientInfo", {{"name", "bench"}, {"version", "1"}}}});
        send({{"method", "initialized"}});
    }
    ~BareClient() {
        m_input->close();
        (void)m_child->kill_and_wait();
        m_errors.join();
    }

    Json request(const std::string& method, Json params) {
        int id = ++m_next;
        send({{"id", id}, {"method", method}, {"params", std::move(params)}});
        return wait([&](const Json& line) { return line.value("id", Json()) == id; });
    }
    Json wait(const std::function<bool(const Json&)>& match) {
        while (true) {
            auto line = m_output->next_line();
            if (!line || !*line)
                return Json();
            auto value = Json::parse(**line, nullptr, false);
            if (value.is_object() && match(value))
                return value;
        }
    }

  private:
    void send(const Json& message) {
        (void)m_input->write_all(message.dump() + "\n", Clock::now() + std::chrono::seconds(30),
                                 nullptr);
    }
    std::unique_ptr<PipedChild> m_child;
    std::unique_ptr<PipeWriter> m_input;
    std::unique_ptr<LineReader> m_output;
    std::thread m_errors;
    int m_next = 0;
};

// Writes `megabytes` MB to the file `path` without flushing it: data another program left dirty.
void leave_dirty(const fs::path& path, std::int64_t megabytes) {
    std::string block(std::size_t(1) << 20, 'd');
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::int64_t written = 0; written < megabytes; ++written)
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

// The other program's data, left dirty for one iteration and removed after it.
class DirtyDisk {
  public:
    DirtyDisk(const fs::path& path, std::int64_t megabytes) : m_path(path) {
        if (megabytes > 0)
            leave_dirty(path, megabytes);
    }
    ~DirtyDisk() {
        std::error_code ignored;
        fs::remove(m_path, ignored);
    }
    DirtyDisk(const DirtyDisk&) = delete;
    DirtyDisk& operator=(const DirtyDisk&) = delete;

  private:
    fs::path m_path;
};

// One project, model, agent home and driver for both benchmarks, outside /tmp (the turn's
// sandbox leaves /tmp writable).
struct Fixture {
    testing::ModelServer model;
    testing::TempDir dir{testing::scratch_root()};
    testing::AgentHome home{dir.path(), model.port()};
    fs::path project = dir / "project";
    std::unique_ptr<testing::DriverProcess> driver;
    std::string project_id;
    int chats = 0;

    static Fixture& get() {
        static Fixture fixture;
        return fixture;
    }

    Fixture() {
        bench::remove_when_done(dir.path());
        testing::write_text(project / "main.tex", "\\documentclass{article}\n\\begin{document}\n"
                                                  "\\end{document}\n");
        std::string body(k_file_bytes, 'x');
        for (std::size_t at = 79; at < body.size(); at += 80)
            body[at] = '\n';
        for (int i = 1; i < k_files; ++i)
            testing::write_text(project / fmt::format("sections/part{:02}/s{:04}.tex", i % 20, i),
                                body);
        auto environment = home.environment();
        environment.emplace_back("PATH", "/usr/bin:/bin");
        driver = std::make_unique<testing::DriverProcess>(dir.path(), environment);
        driver->call("codex_set_path", {{"path", testing::real_agent_binary()}});
        project_id = driver->call("project_register", {{"root", project.string()}})["ok"]["id"];
        // The first prompt prepares the project's history.
        send_and_finish();
    }

    // Sends a prompt in a new chat; returns the time to its answer once the turn has ended.
    std::chrono::duration<double> send_and_finish() {
        auto chat = "chat-" + std::to_string(++chats);
        auto start = Clock::now();
        auto answer = driver->call(
            "codex_send", {{"projectId", project_id}, {"prompt", "Hello"}, {"chatId", chat}});
        std::chrono::duration<double> took = Clock::now() - start;
        if (!answer.contains("ok"))
            throw std::runtime_error(answer.dump());
        auto turn_id = answer["ok"]["turn"]["id"];
        driver->wait_for([&](const Json& line) {
            return line.value("event", Json()) == "codex-event" &&
                   is_turn_completed(line["payload"], turn_id);
        });
        return took;
    }
};

void BM_CodexSendThroughTheDriver(benchmark::State& state) {
    auto& fixture = Fixture::get();
    for (auto _ : state) {
        state.PauseTiming();
        DirtyDisk dirty(fixture.dir / "dirty", state.range(0));
        state.ResumeTiming();
        state.SetIterationTime(fixture.send_and_finish().count());
    }
}
BENCHMARK(BM_CodexSendThroughTheDriver)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10)
    ->Arg(0)
    ->Arg(300);

void BM_CopyAndBareTurnStart(benchmark::State& state) {
    auto& fixture = Fixture::get();
    BareClient client(fixture.home);
    int copies = 0;
    for (auto _ : state) {
        state.PauseTiming();
        DirtyDisk dirty(fixture.dir / "dirty", state.range(0));
        state.ResumeTiming();
        auto target = fixture.dir / fmt::format("copy-{}", ++copies);
        auto start = Clock::now();
        auto command = fmt::format("cp -a '{}' '{}'", fixture.project.string(), target.string());
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("cp failed");
            break;
        }
        auto thread = client.request("thread/start", {{"cwd", target.string()}});
        auto thread_id = thread["result"]["thread"]["id"];
        auto turn =
            client.request("turn/start", {{"threadId", thread_id},
                                          {"input", {{{"type", "text"}, {"text", "Hello"}}}}});
        std::chrono::duration<double> took = Clock::now() - start;
        state.SetIterationTime(took.count());
        auto turn_id = turn["result"]["turn"]["id"];
        client.wait([&](const Json& line) { return is_turn_completed(line, turn_id); });
        fs::remove_all(target);
    }
}
BENCHMARK(BM_CopyAndBareTurnStart)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10)
    ->Arg(0)
    ->Arg(300);

} // namespace

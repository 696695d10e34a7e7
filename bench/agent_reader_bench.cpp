// The agent message reader on 200,000 delta notifications from a stand-in agent (a script that
// answers "initialize" and then writes a prepared file), each payload serialised by the event
// sink, beside `jq -c .` over the same file.

#include "core/agent/agent_connection.hpp"
#include "core/backend/backend.hpp"
#include "core/backend/lifecycle.hpp"
#include "platform/uuid.hpp"
#include "shell/host_messages.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace fs = std::filesystem;
using namespace quillora;

namespace {

// Sets both the number of lines written and the items credited per iteration, so the two
// benchmarks' rates stay comparable.
constexpr int k_notifications = 200'000;

// Serialises every payload, as the shell does before sending it, and wakes the benchmark at
// "connection/closed".
class SerialisingSink final : public EventSink {
  public:
    void emit(BackendEvent event) override {
        // Serialised before the lock is taken, so the mutex covers only the search and the shared
        // fields.
        auto text = event_payload(event).dump();
        std::lock_guard lock(m_mutex);
        m_bytes += text.size();
        // The quotes are part of the search: only a complete JSON string matches, since dump()
        // escapes quotes inside a longer one.
        if (text.find("\"connection/closed\"") != std::string::npos) {
            m_closed = true;
            m_changed.notify_all();
        }
    }
    void wait_closed() {
        std::unique_lock lock(m_mutex);
        // A close that arrives before this call is kept in the flag, so the wait returns at once;
        // clearing it afterwards readies the sink for the next iteration.
        m_changed.wait(lock, [&] { return m_closed; });
        m_closed = false;
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::size_t m_bytes = 0;
    bool m_closed = false;
};

struct Fixture {
    fs::path base;
    fs::path notifications;
    fs::path agent;

    static Fixture& get() {
        // Built on the first call, before either timed loop, then shared, so both benchmarks read
        // the same bytes.
        static Fixture fixture = make();
        return fixture;
    }

  private:
    static Fixture make() {
        auto base = fs::temp_directory_path() / ("quillora-bench-" + new_uuid_v4());
        fs::create_directories(base);
        auto notifications = base / "notifications.jsonl";
        {
            // The inner scope closes the stream, flushing the last lines before the script can
            // read the file.
            std::ofstream out(notifications, std::ios::binary);
            for (int i = 0; i < k_notifications; ++i)
                out << fmt::format(
                           R"({{"method":"item/agentMessage/delta","params":{{"delta":"word {} ","itemId":"item-1","threadId":"0199a3c2-thread","turnId":"0199a3c2-turn"}}}})",
                           i)
                    << '\n';
        }
        auto agent = base / "stand-in-agent";
        // Each `read` takes one line: the request, then the notification that follows its answer.
        // `exec` replaces the shell with cat, so the script's output ends as soon as the file
        // does.
        std::ofstream(agent) << "#!/bin/sh\nread request\nprintf '{\"id\":1,\"result\":{}}\\n'\n"
                             << "read notification\nexec cat '" << notifications.string() << "'\n";
        fs::permissions(agent, fs::perms::owner_all);
        return Fixture{base, notifications, agent};
    }
};

void BM_ReaderForwardsDeltas(benchmark::State& state) {
    auto& fixture = Fixture::get();
    auto sink = std::make_shared<SerialisingSink>();
    // The library may call this function several times while it settles on an iteration count, so
    // each call gets its own root.
    auto root = fixture.base / ("run-" + new_uuid_v4());
    auto backend = create_backend({root / "data", root / "home", root / "temp"}, sink,
                                  std::make_shared<ShellHostMessages>());
    if (!backend) {
        state.SkipWithError(backend.error().c_str());
        return;
    }
    std::ofstream(root / "data" / "codex-path.txt") << fixture.agent.string();
    for (auto _ : state) {
        auto client = start_app_server(*backend);
        if (!client) {
            state.SkipWithError(client.error().c_str());
            break;
        }
        client->reset();
        sink->wait_closed();
    }
    shutdown_backend(*backend);
    state.SetItemsProcessed(state.iterations() * k_notifications);
}
BENCHMARK(BM_ReaderForwardsDeltas)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_JqCompactsTheSameFile(benchmark::State& state) {
    auto& fixture = Fixture::get();
    auto command = fmt::format("jq -c . '{}' > /dev/null", fixture.notifications.string());
    for (auto _ : state) {
        // The status is non-zero when jq is absent or rejects the input, so a failed run is not
        // timed as a fast one.
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("jq failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * k_notifications);
}
// Real time, since jq runs in a child whose CPU time is not charged to this process.
BENCHMARK(BM_JqCompactsTheSameFile)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

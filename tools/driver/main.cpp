// quillora-driver: the program's commands without a window. Reads one request per line on
// standard input ({"id": ..., "command": "...", "args": {...}}), dispatches it through the real
// dispatcher and writes one JSON line per answer ({"id", "ok"} or {"id", "error"}) and per event
// ({"event", "payload"}), whether the core sends it through its sink or through the application
// handle. A line {"shutdown":true} starts the backend's shutdown at once, on a thread of its own,
// while earlier requests still run. At the end of input it waits for outstanding answers, shuts
// the backend down and exits 0. SIGINT and SIGTERM start the same shutdown at once (a running
// compile is cancelled), write the answers it brings and exit 0 without waiting for more input.

#include "core/backend/lifecycle.hpp"
#include "platform/fs/known_folders.hpp"
#include "platform/process/piped_child.hpp"
#include "platform/process/stop_signals.hpp"
#include "shell/app_event_sink.hpp"
#include "shell/dispatcher.hpp"
#include "shell/host_messages.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

using namespace quillora;

namespace {

class Output {
  public:
    void line(const std::string& text) {
        std::lock_guard lock(m_mutex);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }

  private:
    std::mutex m_mutex;
};

// The application handle of the driver: every event is printed as the window's page would get it,
// whether the core sends it through its own sink (an AppEventSink on this handle, as in the
// window) or through the handle; the payload's keys keep the order they stand in.
class HeadlessApp final : public ShellApp {
  public:
    explicit HeadlessApp(Output& output) : m_output(output) {}
    std::optional<Backend> managed_backend() const override { return m_backend; }
    void emit_event(std::string_view name, const OrderedJson& payload) override {
        OrderedJson line = {{"event", name}, {"payload", payload}};
        m_output.line(line.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
    }
    std::optional<Backend> m_backend;

  private:
    Output& m_output;
};

class HeadlessWindow final : public ShellWindow {
  public:
    std::string label() const override { return "main"; }
};

class Outstanding {
  public:
    void add() {
        std::lock_guard lock(m_mutex);
        ++m_count;
    }
    void done() {
        std::lock_guard lock(m_mutex);
        if (--m_count == 0)
            m_idle.notify_all();
    }
    void wait_idle() {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [&] { return m_count == 0; });
    }

  private:
    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::size_t m_count = 0;
};

int usage() {
    std::fprintf(stderr, "usage: quillora-driver [--data DIR] [--home DIR] [--temp DIR]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // A write to an agent that has gone fails with an error instead of ending the driver.
    ignore_broken_pipe_signal();
    // Before any thread starts, so that every thread leaves these signals to the watcher.
    std::shared_ptr<std::function<void()>> on_stop = std::make_shared<std::function<void()>>();
    std::mutex stop_mutex;
    if (auto watched = watch_stop_signals([on_stop, &stop_mutex] {
            std::function<void()> stop;
            {
                std::lock_guard lock(stop_mutex);
                stop = *on_stop;
            }
            if (stop)
                stop();
            std::_Exit(0); // stopped before the backend was made
        });
        !watched)
        std::fprintf(stderr, "%s\n", watched.error().c_str());
    std::optional<std::filesystem::path> data, home, temp;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (i + 1 >= argc)
            return usage();
        std::filesystem::path value = std::filesystem::absolute(argv[++i]);
        if (flag == "--data")
            data = value;
        else if (flag == "--home")
            home = value;
        else if (flag == "--temp")
            temp = value;
        else
            return usage();
    }
    if (!home) {
        auto found = home_folder();
        if (!found) {
            std::fprintf(stderr, "%s\n", found.error().c_str());
            return 1;
        }
        home = *found;
    }
    if (!data)
        data = application_data_folder(*home);
    if (!temp)
        temp = system_temp_folder();

    Output output;
    auto app = std::make_shared<HeadlessApp>(output);
    auto backend =
        create_backend({*data, *home, *temp}, std::make_shared<AppEventSink>(app, nullptr),
                       std::make_shared<ShellHostMessages>());
    if (!backend) {
        std::fprintf(stderr, "%s\n", backend.error().c_str());
        return 1;
    }
    app->m_backend = *backend;
    auto window = std::make_shared<HeadlessWindow>();
    Outstanding outstanding;
    std::thread shutdown_thread;
    {
        std::lock_guard lock(stop_mutex);
        *on_stop = [backend = *backend, &outstanding] {
            shutdown_backend(backend);
            outstanding.wait_idle(); // the cancelled requests' answers are written
            std::fflush(stdout);
            std::_Exit(0);
        };
    }

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        auto request = parse_json(line);
        if (!request || !request->is_object()) {
            Json answer = {{"id", nullptr},
                           {"error", "invalid request: " + (request ? std::string("not an object")
                                                                    : request.error())}};
            // A parse error quotes the bytes it stopped at, which need not be UTF-8.
            output.line(answer.dump(-1, ' ', false, Json::error_handler_t::replace));
            continue;
        }
        if (auto shutdown = request->find("shutdown");
            shutdown != request->end() && *shutdown == Json(true)) {
            if (!shutdown_thread.joinable())
                shutdown_thread = std::thread([backend = *backend] { shutdown_backend(backend); });
            continue;
        }
        Json id = request->value("id", Json(nullptr));
        std::string id_text = id.dump();
        Invocation invocation;
        if (auto command = request->find("command");
            command != request->end() && command->is_string())
            invocation.command = command->get<std::string>();
        if (auto args = request->find("args"); args != request->end())
            invocation.args = std::move(*args);
        invocation.app = app;
        invocation.window = window;
        outstanding.add();
        invocation.responder =
            Responder([&output, &outstanding, id_text](bool ok, std::string text) {
                output.line("{\"id\":" + id_text + (ok ? ",\"ok\":" : ",\"error\":") + text + "}");
                outstanding.done();
            });
        if (!dispatch_command(std::move(invocation)))
            invocation.responder.reject(not_found_message(invocation.command));
    }
    outstanding.wait_idle();
    shutdown_backend(*backend);
    if (shutdown_thread.joinable())
        shutdown_thread.join();
    return 0;
}

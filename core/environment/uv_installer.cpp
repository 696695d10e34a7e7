/*
 * Installs uv by downloading its installer script and running it with sh in a spawned task, while
 * its output and result go out as events. install_uv does the checks and the download on the
 * calling thread, so those failures come back as its status; once it has returned success, the
 * outcome is told by UvComplete. wait_uv_installer then holds the script's folder, the event sink
 * and an open operation until the child has ended, and two LineForwarders cut the output into
 * lines.
 */
#include "core/environment/uv_tool.hpp"

#include "core/backend/lifecycle.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/executable_file.hpp"
#include "platform/process/find_executable.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <cstdlib>

namespace quillora {

namespace {

// A uv release pinned by version on the uv project's own address.
constexpr const char* k_uv_installer_url = "https://astral.sh/uv/0.8.22/install.sh";

// Splits one output stream into lines (a carriage return before the line feed removed) and sends
// each as UvOutput. A line that is not UTF-8 ends the stream: nothing after it is sent.
class LineForwarder {
  public:
    explicit LineForwarder(EventSink& events) : m_events(events) {}

    // Pieces may end anywhere, so the text after the last line feed waits in m_pending: "ab\r\ncd"
    // sends "ab" and keeps "cd". UTF-8 is tested on whole lines, so a character split between two
    // pieces does no harm.
    void feed(std::string_view piece) {
        if (m_stopped)
            return;
        m_pending.append(piece);
        std::size_t newline;
        while (!m_stopped && (newline = m_pending.find('\n')) != std::string::npos) {
            std::string line = m_pending.substr(0, newline);
            m_pending.erase(0, newline + 1);
            send(std::move(line));
        }
    }

    // The last line, when the stream ended without a line feed.
    void finish() {
        if (!m_stopped && !m_pending.empty())
            send(std::exchange(m_pending, {}));
    }

  private:
    void send(std::string line) {
        if (line.ends_with('\r'))
            line.pop_back();
        if (!is_valid_utf8(line)) {
            // Once this is set, feed and finish do nothing; the loop in feed tests it again after
            // each line.
            m_stopped = true;
            m_pending.clear();
            return;
        }
        m_events.emit(events::UvOutput{std::move(line)});
    }

    EventSink& m_events;
    std::string m_pending;
    bool m_stopped = false;
};

void wait_uv_installer(OperationGuard operation, WatchReceiver<bool> shutdown,
                       std::shared_ptr<EventSink> events, ChildSpec spec,
                       std::filesystem::path folder) {
    // Each stream has its own forwarder, so an unfinished line of one is never joined to text of
    // the other.
    LineForwarder out(*events);
    LineForwarder err(*events);
    ChildOutputSinks sinks{[&](std::string_view piece) { out.feed(piece); },
                           [&](std::string_view piece) { err.feed(piece); }};
    ChildRun run = run_child_streaming(spec, sinks, std::nullopt, &shutdown);
    // Both remainders are sent before UvComplete, so no output line follows the completion.
    out.finish();
    err.finish();
    (void)remove_tree(folder);
    bool success = run.end == ChildRun::End::Finished &&
                   run.output.status.kind == ChildStatus::Kind::Exited &&
                   run.output.status.value == 0;
    events->emit(events::UvComplete{success});
    // The operation closes only now, so a shutdown returns after the completion was sent.
    OperationGuard closing = std::move(operation);
}

} // namespace

UvInstallerSource uv_installer_source() {
    if (auto url = environment_variable("QUILLORA_UV_INSTALLER_URL"))
        return {*url, environment_variable("QUILLORA_UV_INSTALLER_SHA256").value_or("")};
    return {k_uv_installer_url, environment_variable("QUILLORA_UV_INSTALLER_SHA256").value_or("")};
}

Status install_uv(const Backend& backend, std::shared_ptr<EventSink> events) {
    OperationGuard command_operation = TRY(begin_operation(backend, StartUpRecovery::NotNeeded));
    auto shutdown = backend.subscribe_shutdown();

    // The shell is looked for before the download, so its absence is reported without fetching
    // anything.
    auto shell = find_executable("sh");
    if (!shell)
        return failure("Failed to run uv installer: sh not found");
    auto fetched =
        fetch_uv_installer(uv_installer_source(), backend->temp, ShutdownCheck(shutdown));
    if (!fetched)
        return failure("Failed to run uv installer: " + fetched.error());

    // The first operation ends with this function, so the task needs one of its own. When it
    // cannot be had, no task will remove the fetched folder, and it is removed here.
    auto task_operation = begin_operation(backend);
    if (!task_operation) {
        (void)remove_tree(fetched->folder);
        return failure(task_operation.error());
    }
    ChildSpec spec{*shell,
                   {fetched->script.string()},
                   {},
                   {{"UV_INSTALL_DIR", (backend->home / ".local" / "bin").string()}}};
    spawn([operation = std::move(*task_operation), shutdown = std::move(shutdown),
           events = std::move(events), spec = std::move(spec), folder = fetched->folder]() mutable {
        wait_uv_installer(std::move(operation), std::move(shutdown), std::move(events),
                          std::move(spec), std::move(folder));
    });
    return {};
}

} // namespace quillora

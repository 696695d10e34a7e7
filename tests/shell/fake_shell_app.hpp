/*
 * Gives tests an application and windows that record requests in memory, plus a helper that runs
 * one command and returns its answer. call_command wraps the app and an optional window in an
 * Invocation, hands it to dispatch_command and blocks on a future that the responder fills. Work
 * given to FakeApp::run_on_main is queued until the test calls run_main_queue, and runs on that
 * calling thread. Mutexes guard the event lists and the main queue but not the public fields, so
 * read those when no other thread is changing them.
 */
#pragma once

#include "shell/dispatcher.hpp"

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <vector>

namespace quillora::testing {

// A window that records what the shell asked of it.
class FakeWindow final : public ShellWindow {
  public:
    explicit FakeWindow(std::string label) : m_label(std::move(label)) {}
    std::string label() const override { return m_label; }
    bool is_visible() const override { return visible; }
    void show() override { visible = true; }
    void focus() override { focused = true; }
    Status set_theme(WindowTheme theme) override {
        themes.push_back(theme);
        return {};
    }
    void emit_event(std::string_view name, const OrderedJson& payload) override {
        std::lock_guard lock(m_mutex);
        m_emitted.emplace_back(std::string(name), payload);
    }
    std::vector<std::pair<std::string, OrderedJson>> emitted_events() {
        std::lock_guard lock(m_mutex);
        return m_emitted;
    }

    bool visible = false;
    bool focused = false;
    std::vector<WindowTheme> themes;

  private:
    std::string m_label;
    std::mutex m_mutex;
    std::vector<std::pair<std::string, OrderedJson>> m_emitted;
};

// An application whose windows are records and whose main thread is the caller's.
class FakeApp final : public ShellApp {
  public:
    std::optional<Backend> managed_backend() const override { return backend; }
    void manage_backend(Backend managed) override { backend = std::move(managed); }
    Status create_window(const WindowSpec& spec) override {
        // Refused before anything is recorded, so `specs` holds one entry for each window really
        // created.
        if (windows.contains(spec.label))
            return failure("a window labelled " + spec.label + " already exists");
        specs.push_back(spec);
        windows[spec.label] = std::make_shared<FakeWindow>(spec.label);
        return {};
    }
    std::shared_ptr<ShellWindow> find_window(std::string_view label) override {
        auto found = windows.find(std::string(label));
        return found == windows.end() ? nullptr : found->second;
    }
    std::size_t window_count() const override { return windows.size(); }
    void emit_event(std::string_view name, const OrderedJson& payload) override {
        std::lock_guard lock(m_mutex);
        m_emitted.emplace_back(std::string(name), payload);
    }
    void run_on_main(std::move_only_function<void()> work) override {
        {
            std::lock_guard lock(m_mutex);
            m_main_queue.push_back(std::move(work));
        }
        m_queued.notify_all();
    }
    void request_exit(int code) override { exit_codes.push_back(code); }

    // Runs the work handed to the main thread, waiting up to `timeout` for the first piece.
    std::size_t run_main_queue(std::chrono::milliseconds timeout) {
        std::vector<std::move_only_function<void()>> work;
        {
            std::unique_lock lock(m_mutex);
            // The predicate sees work queued before this call, so that case doesn't wait. On
            // timeout the queue is still empty and the result is 0.
            m_queued.wait_for(lock, timeout, [&] { return !m_main_queue.empty(); });
            work.swap(m_main_queue);
        }
        // Runs with the mutex released, so a piece may call run_on_main without deadlock. What it
        // adds lands in the emptied queue and waits for the next run_main_queue call.
        for (auto& piece : work)
            piece();
        return work.size();
    }
    std::vector<std::pair<std::string, OrderedJson>> emitted_events() {
        std::lock_guard lock(m_mutex);
        return m_emitted;
    }

    std::optional<Backend> backend;
    std::map<std::string, std::shared_ptr<FakeWindow>> windows;
    std::vector<WindowSpec> specs;
    std::vector<int> exit_codes;

  private:
    std::mutex m_mutex;
    std::condition_variable m_queued;
    std::vector<std::move_only_function<void()>> m_main_queue;
    std::vector<std::pair<std::string, OrderedJson>> m_emitted;
};

struct Answer {
    bool ok = false;
    Json value;
};

// Dispatches `command` with `args` from `window` and waits for its answer.
inline Answer call_command(const std::shared_ptr<ShellApp>& app, const std::string& command,
                           Json args, std::shared_ptr<ShellWindow> window = nullptr) {
    // Shared with the responder's callback, which may outlive this function when it returns early.
    // The promise takes one answer; a second set_value would throw.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Invocation invocation;
    invocation.command = command;
    invocation.args = std::move(args);
    invocation.app = app;
    invocation.window = std::move(window);
    invocation.responder = Responder([promise](bool ok, std::string text) {
        promise->set_value({ok, Json::parse(text)});
    });
    if (!dispatch_command(std::move(invocation)))
        return {false, Json(not_found_message(command))};
    // Blocks with no timeout. A command whose answer depends on main-queue work needs another
    // thread to call run_main_queue meanwhile.
    return future.get();
}

} // namespace quillora::testing

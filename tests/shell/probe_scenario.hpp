#pragma once

// The scenario side of the window probe: drives the running application from its own thread
// through the main loop, as a user and the core would.

#include "shell/desktop/desktop_app.hpp"
#include "shell/desktop/main_thread.hpp"
#include "tests/support/patience.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace quillora {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

inline long long milliseconds_since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

template <class T> inline T on_main(std::move_only_function<void(std::promise<T>&)> work) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    post_to_main([promise, work = std::move(work)]() mutable { work(*promise); });
    if (future.wait_for(testing::patient(60s)) != std::future_status::ready)
        throw std::runtime_error("the main thread did not answer");
    return future.get();
}

class Scenario {
  public:
    Scenario(std::shared_ptr<DesktopApp> app, std::filesystem::path out)
        : m_app(std::move(app)), m_out(std::move(out)) {}

    // Runs `body` as an async function in the window's page; its value as JSON.
    Json script(const std::string& label, const std::string& body) {
        auto app = m_app;
        auto text = on_main<Result<std::string>>([app, label, body](auto& promise) {
            app->run_page_script(label, body, [&promise](Result<std::string> result) {
                promise.set_value(std::move(result));
            });
        });
        if (!text)
            return Json{{"scriptError", text.error()}};
        return Json::parse(*text, nullptr, false);
    }

    // Polls the page until `condition` is true; false after the deadline.
    bool wait_for(const std::string& label, const std::string& condition,
                  Clock::duration limit = 30s) {
        auto deadline = Clock::now() + testing::patient(limit);
        while (Clock::now() < deadline) {
            if (script(label, "return !!(" + condition + ");") == true)
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    bool visible(const std::string& label) {
        auto app = m_app;
        return on_main<bool>([app, label](auto& promise) {
            auto window = app->find_window(label);
            promise.set_value(window && window->is_visible());
        });
    }

    std::vector<std::string> labels() {
        auto app = m_app;
        return on_main<std::vector<std::string>>(
            [app](auto& promise) { promise.set_value(app->window_labels()); });
    }

    // Polls `condition` on this thread until it holds (true) or `limit` has passed (false): for
    // what the application does after a call returns, such as a window going once closed.
    bool until(const std::function<bool()>& condition, Clock::duration limit = 30s) {
        auto deadline = Clock::now() + limit;
        while (!condition()) {
            if (Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    // The windows' labels once `label` is no longer among them (as they are after `limit`
    // otherwise).
    std::vector<std::string> labels_without(const std::string& label, Clock::duration limit = 30s) {
        (void)until(
            [&] {
                auto now = labels();
                return std::find(now.begin(), now.end(), label) == now.end();
            },
            limit);
        return labels();
    }

    // A snapshot of the window's page; retried while the page has not painted yet.
    Json snapshot(const std::string& label, const std::string& name) {
        auto app = m_app;
        std::string path = (m_out / name).string();
        Status saved = failure("no attempt");
        for (int attempt = 0; attempt < 5 && !saved; ++attempt) {
            if (attempt > 0)
                std::this_thread::sleep_for(500ms);
            saved = on_main<Status>([app, label, path](auto& promise) {
                app->save_snapshot(label, path,
                                   [&promise](Status status) { promise.set_value(status); });
            });
        }
        return saved ? Json(path) : Json{{"error", saved.error()}};
    }

    void close(const std::string& label) {
        auto app = m_app;
        on_main<bool>([app, label](auto& promise) {
            app->close_window(label);
            promise.set_value(true);
        });
    }

    void sleep_until(Clock::time_point when) { std::this_thread::sleep_until(when); }

    // Runs `work` with the application on the main thread and returns what it answers.
    template <class T> T with_app(std::function<T(DesktopApp&)> work) {
        auto app = m_app;
        return on_main<T>(
            [app, work = std::move(work)](auto& promise) { promise.set_value(work(*app)); });
    }

  private:
    std::shared_ptr<DesktopApp> m_app;
    std::filesystem::path m_out;
};

// Runs a program through the shell (test-controlled text only) and returns its standard output.
inline std::string command_output(const std::string& command) {
    std::string text;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return "popen failed";
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
        text += buffer;
    ::pclose(pipe);
    return text;
}

// The page-facility scenario (facility_scenario.cpp), in three parts that each start a window of
// their own: files, paths, the application, events, windows, web views, opening with the system
// and bad arguments; dialogs; or menus, tray icons and images.
enum class FacilityPart { FilesWindowsAndOpener, Dialogs, MenusAndTrays };
void run_facilities(Scenario& s, Json& report, const std::filesystem::path& out, FacilityPart part);

} // namespace quillora

/*
 * Checks how backend events travel to the pages and how window and exit events steer the backend's
 * life, with a fake application that records what it is asked to do. The sink tests emit typed
 * events and read back the names and JSON payloads that reached the application or a single
 * window. The run-event tests change the fake's windows first and then deliver the matching event.
 * The setup tests start from an application without a backend and look at whether one was
 * registered. The last test drives a delayed task by running the fake's main queue by hand.
 */
#include "core/backend/lifecycle.hpp"
#include "shell/app_event_sink.hpp"
#include "shell/run_events.hpp"
#include "shell/setup.hpp"
#include "tests/shell/fake_shell_app.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

namespace quillora::testing {
namespace {

// Keeps the names in the order of emission, so one comparison covers the whole history and notices
// an extra event as well as a missing one.
std::vector<std::string> names_of(FakeApp& app) {
    std::vector<std::string> names;
    for (const auto& [name, payload] : app.emitted_events())
        names.push_back(name);
    return names;
}

TEST(AppEventSink, SendsEveryEventToAllWindowsButUvEventsOnlyToItsOwn) {
    auto app = std::make_shared<FakeApp>();
    // With no window given, the two uv events have no receiver and must leave no trace in the
    // application's list.
    AppEventSink backend_sink(app, nullptr);
    backend_sink.emit(events::UvOutput{"line"});
    backend_sink.emit(events::UvComplete{true});
    backend_sink.emit(events::History{"p1", std::nullopt});
    backend_sink.emit(events::Review{"p2"});
    EXPECT_EQ(names_of(*app), (std::vector<std::string>{"project-history", "project-review"}));

    auto window = std::make_shared<FakeWindow>("window-1");
    AppEventSink window_sink(app, window);
    window_sink.emit(events::UvOutput{"line"});
    window_sink.emit(events::UvComplete{false});
    window_sink.emit(events::SkillsLog{"skills"});
    // The list is cumulative: the first two names came from backend_sink, and window_sink added
    // only the skills log.
    EXPECT_EQ(names_of(*app), (std::vector<std::string>{"project-history", "project-review",
                                                        "skills-install-log"}));
    using Events = std::vector<std::pair<std::string, OrderedJson>>;
    EXPECT_EQ(window->emitted_events(),
              (Events{{"uv-install-output", "line"}, {"uv-install-complete", false}}));
}

TEST(AppEventSink, HandsThePayloadToTheApplicationAsThePageGetsIt) {
    // The core's payloads are JSON values: their keys stand in ascending order, also in the
    // agent's messages passed through, and the sink keeps that order.
    struct Case {
        BackendEvent event;
        const char* payload;
    };
    // The first case writes params before method and threadId before chatId, so its expected text
    // proves the sorting. A history event without a warning gets an explicit null, not a missing
    // key.
    const Case cases[] = {
        {events::Codex{Json{{"params", {{"threadId", "t"}, {"chatId", nullptr}}},
                            {"method", "orvel/session"}}},
         R"({"method":"orvel/session","params":{"chatId":null,"threadId":"t"}})"},
        {events::History{"p1", std::string("paused")}, R"({"projectId":"p1","warning":"paused"})"},
        {events::History{"p1", std::nullopt}, R"({"projectId":"p1","warning":null})"},
        {events::Review{"p2"}, R"({"projectId":"p2"})"},
        {events::SkillsLog{"line"}, R"("line")"},
    };
    auto app = std::make_shared<FakeApp>();
    AppEventSink sink(app, nullptr);
    for (const auto& [event, payload] : cases)
        sink.emit(event);
    auto emitted = app->emitted_events();
    // The loop below indexes cases by the position of the emitted event, so the counts must agree
    // first.
    ASSERT_EQ(emitted.size(), std::size(cases));
    for (std::size_t i = 0; i < emitted.size(); ++i)
        EXPECT_EQ(emitted[i].second.dump(), cases[i].payload) << emitted[i].first;
}

TEST(AppEventSink, OutlivingTheApplicationIsHarmless) {
    auto app = std::make_shared<FakeApp>();
    AppEventSink sink(app, nullptr);
    // Drops the test's own reference before the emit. Nothing is left to look at afterwards, so
    // the check is that the call returns.
    app.reset();
    sink.emit(events::Review{"p"});
}

TEST(RunEvents, LastWindowGoneAsksForExitAndExitShutsTheBackendDown) {
    TempDir temp;
    TestBackend test(temp.path());
    auto app = std::make_shared<FakeApp>();
    app->backend = test.backend;
    ASSERT_TRUE(app->create_window({.label = "main"}));
    ASSERT_TRUE(app->create_window({.label = "window-5"}));

    // The window leaves the map before its event is delivered, as the outcome depends on the
    // windows that remain. Here window-5 is still open, so no exit may be asked for.
    app->windows.erase("main");
    handle_run_event(*app, run_events::WindowDestroyed{"main"});
    EXPECT_TRUE(app->exit_codes.empty());

    app->windows.erase("window-5");
    handle_run_event(*app, run_events::WindowDestroyed{"window-5"});
    EXPECT_EQ(app->exit_codes, std::vector<int>{0});

    // The recorded exit code is only a request. The test plays the host and delivers the exit
    // event itself, after which the backend must be marked as shut down.
    handle_run_event(*app, run_events::ExitRequested{0});
    EXPECT_TRUE(test.backend->lifecycle.lock_ignoring_poison()->shut_down);
    EXPECT_EQ(begin_operation(test.backend).error(), "Backend is shutting down");
    handle_run_event(*app, run_events::ExitRequested{std::nullopt}); // a second request returns
}

TEST(RunEvents, GainingTheFocusTellsEveryPageOnce) {
    auto app = std::make_shared<FakeApp>();
    ASSERT_TRUE(app->create_window({.label = "main"}));
    // Losing the focus and gaining it under a label that has no window must both stay silent.
    handle_run_event(*app, run_events::WindowFocused{"main", false});
    handle_run_event(*app, run_events::WindowFocused{"gone", true});
    EXPECT_TRUE(app->emitted_events().empty());
    handle_run_event(*app, run_events::WindowFocused{"main", true});
    auto emitted = app->emitted_events();
    ASSERT_EQ(emitted.size(), 1u);
    EXPECT_EQ(emitted[0].first, "window-focus-restored");
    EXPECT_EQ(emitted[0].second, nullptr);
}

TEST(Setup, RegistersTheBackendWhoseEventsReachThePages) {
    TempDir temp;
    auto app = std::make_shared<FakeApp>();
    ASSERT_TRUE(setup_app(app, BackendPaths{temp / "data", temp / "home", temp / "temp"}));
    ASSERT_TRUE(app->backend);
    // The test never creates this folder, so setup_app must have done it.
    EXPECT_TRUE(std::filesystem::is_directory(temp / "data"));
    (*app->backend)->events->emit(events::History{"p", std::string("warn")});
    (*app->backend)->events->emit(events::UvOutput{"dropped"});
    // The uv event is dropped, just as by the sink without a window in the first test.
    EXPECT_EQ(names_of(*app), std::vector<std::string>{"project-history"});
    // Ends the backend while temp, which holds its folders, is still in scope.
    shutdown_backend(*app->backend);
}

TEST(Setup, FailuresRegisterNothing) {
    auto app = std::make_shared<FakeApp>();
    // The paths arrive as a value or an error, and the error comes back unchanged.
    auto no_home = setup_app(app, failure("Cannot determine home directory"));
    EXPECT_EQ(no_home.error(), "Cannot determine home directory");
    // One relative path among the three is enough for a refusal.
    auto relative = setup_app(app, BackendPaths{"data", "/home", "/tmp"});
    EXPECT_EQ(relative.error(), "Backend paths must be absolute");
    EXPECT_FALSE(app->backend);
}

TEST(SafetyTask, ShowsAndFocusesOnlyAStillHiddenMain) {
    using namespace std::chrono_literals;
    struct Case {
        bool has_main;
        bool visible;
        // Stands for both effects: the line on stderr and the focus given to main.
        bool expect_line;
    } cases[] = {{true, false, true}, {true, true, false}, {false, false, false}};
    for (const Case& c : cases) {
        auto app = std::make_shared<FakeApp>();
        ASSERT_TRUE(app->create_window({.label = c.has_main ? "main" : "window-1"}));
        // Exactly one window was created, so the first entry is the right one under either label.
        auto window = app->windows.begin()->second;
        window->visible = c.visible;
        ::testing::internal::CaptureStderr();
        // Holds false for the whole case, so the wait ends by the 20ms delay and not by a
        // shutdown.
        Watch<bool> shutdown(false);
        force_show_main_window(app, shutdown.subscribe(), 20ms);
        // One task is expected in each case, also when there is nothing to show, so the decision
        // to act falls on the main queue.
        EXPECT_EQ(app->run_main_queue(5s), 1u);
        std::string written = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(written, c.expect_line
                               ? "[safety] Main window still hidden after 8s, force-showing\n"
                               : "");
        if (c.has_main) {
            EXPECT_TRUE(window->visible);
            EXPECT_EQ(window->focused, c.expect_line);
        } else {
            // Another window that is hidden stays hidden, since the task cares only for main.
            EXPECT_FALSE(window->visible);
        }
    }
}

} // namespace
} // namespace quillora::testing

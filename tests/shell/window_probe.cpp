// quillora-window-probe: runs the real desktop application (GTK, WebKitGTK, the embedded front
// end, the real backend) and drives it from a scenario thread the way a user and the core
// would. Prints one JSON object of observations on standard output and exits with the
// application's exit code.
//
//   quillora-window-probe shown  <out-folder>   the front end shows its window itself
//   quillora-window-probe hidden <out-folder>   a page that never shows its window
//   quillora-window-probe facilities <out-folder>  the page calls the shell's own facilities:
//                                                  files, windows, opening with the system
//   quillora-window-probe facilities-dialogs <out-folder>  the same for dialogs
//   quillora-window-probe facilities-menus <out-folder>    the same for menus, trays and images
//   quillora-window-probe uv-events <out-folder>   two windows install uv one after the other
//   quillora-window-probe lock-wait <out-folder>   another instance takes the data folder's lock
//                                                  after the start-up; the page registers a
//                                                  project, calls others, and the window closes
//   quillora-window-probe lock-wait-at-start <out-folder>   the same with the lock taken before
//                                                  the application starts
//   quillora-window-probe hold-lock <folder>       the other instance: holds the folder's lock
//                                                  until its standard input ends

#include "core/backend/lifecycle.hpp"
#include "shell/desktop/application.hpp"
#include "shell/desktop/main_thread.hpp"
#include "shell/setup.hpp"
#include "tests/shell/lock_holder.hpp"
#include "tests/shell/probe_scenario.hpp"
#include "tests/support/loopback_server.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

using namespace quillora;
using namespace std::chrono_literals;

namespace {

// The title-bar theme variant that the window asks the window manager for, as xprop reads it
// from the X server; polled until it contains `expected` (or two seconds have passed).
std::string theme_variant(const std::string& expected) {
    std::string text;
    for (int attempt = 0; attempt < 20; ++attempt) {
        text.clear();
        std::FILE* pipe = ::popen("xprop -name Quillora _GTK_THEME_VARIANT 2>&1", "r");
        if (!pipe)
            return "popen failed";
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe))
            text += buffer;
        ::pclose(pipe);
        if (text.find(expected) != std::string::npos)
            break;
        std::this_thread::sleep_for(100ms);
    }
    return text;
}

// Blocks the main thread, emits `count` events from this thread meanwhile, and tells whether
// every emit returned while the main thread was still blocked.
bool emits_return_while_main_is_blocked(const Backend& backend, int count) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool blocked = false;
        bool emitted = false;
        bool released_by_emits = false;
    };
    auto shared = std::make_shared<Shared>();
    post_to_main([shared] {
        std::unique_lock lock(shared->mutex);
        shared->blocked = true;
        shared->changed.notify_all();
        shared->released_by_emits =
            shared->changed.wait_for(lock, 20s, [&] { return shared->emitted; });
    });
    {
        std::unique_lock lock(shared->mutex);
        shared->changed.wait(lock, [&] { return shared->blocked; });
    }
    for (int i = 0; i < count; ++i)
        backend->events->emit(events::History{"probe-project", std::string("probe")});
    std::unique_lock lock(shared->mutex);
    shared->emitted = true;
    shared->changed.notify_all();
    lock.unlock();
    // Wait for the main thread to record its answer.
    return on_main<bool>([shared](auto& promise) {
        std::lock_guard lock(shared->mutex);
        promise.set_value(shared->released_by_emits);
    });
}

const char* k_ready = "window.quilloraPage && window.quilloraPage.ready";
const char* k_invoke = "window.__QUILLORA__.invoke";

// What the page sees of records: the key order of a web-service error value and of the progress
// events of an installer download from a loopback server.
void record_orders(Scenario& s, Json& report, const std::filesystem::path& out) {
    report["syncErrorKeys"] = s.script(
        "main", std::string("try { await ") + k_invoke +
                    "('quillora_list_projects', {serverUrl: 'http://127.0.0.1:9', apiKey: ' '});"
                    " return 'answered'; } catch (error) { return Object.keys(error); }");
    s.script("main", "window.probeProgress = []; window.__QUILLORA__.listen("
                     "'environment-download-progress', ({payload}) =>"
                     " window.probeProgress.push(Object.keys(payload))); return true;");
    quillora::testing::LoopbackServer files;
    files.server().Get("/setup.bin", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(5000, 'x'), "application/octet-stream");
    });
    files.start();
    Json arguments = {{"url", files.url("/setup.bin")}, {"destPath", (out / "setup.bin").string()}};
    report["download"] =
        s.script("main", std::string("return await ") + k_invoke + "('environment_download', " +
                             arguments.dump() + ");");
    s.wait_for("main", "window.probeProgress.length >= 2", 10s);
    report["downloadProgressKeys"] = s.script("main", "return window.probeProgress;");
}

void run_shown(Scenario& s, Json& report, const std::optional<Backend>& backend,
               const std::filesystem::path& out, Clock::time_point started) {
    report["mainReady"] = s.wait_for("main", k_ready);
    report["readyMs"] = milliseconds_since(started);
    report["mainVisible"] = s.visible("main");
    report["systemInfo"] =
        s.script("main", std::string("return await ") + k_invoke + "('get_system_info');");
    report["unknownCommand"] = s.script("main", std::string("try { await ") + k_invoke +
                                                    "('no_such_command'); return 'answered'; }"
                                                    " catch (error) { return error; }");
    record_orders(s, report, out);
    s.wait_for("main", "window.quilloraPage.texlive !== null");
    report["texlive"] = s.script("main", "return window.quilloraPage.texlive;");
    report["theme"] = s.script("main", std::string("return await ") + k_invoke +
                                           "('set_native_window_theme', {theme: ' Dark '});");
    report["themeVariantDark"] = theme_variant("\"dark\"");
    s.script("main", std::string("return await ") + k_invoke +
                         "('set_native_window_theme', {theme: 'light'});");
    report["themeVariantLight"] = theme_variant("= \n");

    // The page's file-system facility sees a project folder only once it is allowed.
    std::filesystem::create_directories(out / "project");
    std::FILE* file = std::fopen((out / "project" / "main.tex").c_str(), "w");
    std::fputs("\\documentclass{article}", file);
    std::fclose(file);
    std::string read = std::string("try { return await ") + k_invoke +
                       "('plugin:fs|read_text_file', {path: " +
                       Json((out / "project" / "main.tex").string()).dump() +
                       "}); } catch (error) { return {refused: error}; }";
    report["readBeforeAllow"] = s.script("main", read);
    report["allow"] = s.script("main", std::string("return await ") + k_invoke +
                                           "('allow_project_directory', {rootPath: " +
                                           Json((out / "project").string()).dump() + "});");
    report["readAfterAllow"] = s.script("main", read);
    // A name longer than the system allows cannot be looked up; the facility answers, the
    // application stays up.
    report["existsLongName"] = s.script(
        "main", std::string("try { return await ") + k_invoke + "('plugin:fs|exists', {path: " +
                    Json((out / "project" / std::string(300, 'a')).string()).dump() +
                    "}); } catch (error) { return {refused: error}; }");

    report["newWindow"] =
        s.script("main", std::string("return await ") + k_invoke + "('create_new_window');");
    std::vector<std::string> labels = s.labels();
    report["labels"] = labels;
    if (labels.size() == 2) {
        const std::string second = labels[1];
        report["secondReady"] = s.wait_for(second, k_ready);
        report["secondVisible"] = s.visible(second);

        // An event from the core, sent from a thread that is not the main thread.
        backend.value()->events->emit(events::History{"probe-project", std::string("probe")});
        std::string heard = "window.quilloraPage.events.filter(e => e.event === "
                            "'project-history').map(e => e.payload)";
        for (const std::string& label : labels) {
            s.wait_for(label, heard + ".length > 0", 10s);
            report["heard"][label] = s.script(label, "return " + heard + ";");
        }
        // While the main thread is blocked (as during shutdown), the core's emits still return.
        report["emitsWhileMainBlocked"] = emits_return_while_main_is_blocked(*backend, 50);
        for (const std::string& label : labels) {
            s.wait_for(label, heard + ".length === 51", 10s);
            report["heardAfterBlock"][label] = s.script(label, "return " + heard + ".length;");
        }
        report["snapshot"] = s.snapshot("main", "main.png");

        // Past the safety task's 8 seconds: a window the page showed stays as it is.
        s.sleep_until(started + 9s);
        s.close(second);
        report["labelsAfterClosingOne"] = s.labels_without(second);
        report["shutDownAfterClosingOne"] =
            backend.value()->lifecycle.lock_ignoring_poison()->shut_down;
    }
    s.close("main");
}

// Two windows each start a uv installation (from the installer address the environment names),
// one after the other; each page's uv events are reported by window label.
void run_uv_events(Scenario& s, Json& report) {
    report["mainReady"] = s.wait_for("main", k_ready);
    s.script("main", std::string("return await ") + k_invoke + "('create_new_window');");
    std::vector<std::string> labels = s.labels();
    report["labels"] = labels;
    if (labels.size() != 2) {
        s.close("main");
        return;
    }
    const std::string second = labels[1];
    report["secondReady"] = s.wait_for(second, k_ready);
    std::string uv_events = "window.quilloraPage.events.filter(e => e.event.startsWith('uv-'))";
    std::string completed = uv_events + ".some(e => e.event === 'uv-install-complete')";
    for (const std::string& label : {second, std::string("main")}) {
        report["install"][label] =
            s.script(label, std::string("try { return {ok: await ") + k_invoke +
                                "('install_uv')}; } catch (error) { "
                                "return {error}; }");
        report["completed"][label] = s.wait_for(label, completed, 30s);
    }
    // An event sent to the wrong page would have been handed to it on the main thread before the
    // last completion was, so before the scripts below, which each page runs in order.
    for (const std::string& label : labels)
        report["uvEvents"][label] = s.script(label, "return " + uv_events + ";");
    s.close(second);
    s.close("main");
}

void run_hidden(Scenario& s, Json& report, Clock::time_point started) {
    report["mainReady"] = s.wait_for("main", k_ready);
    report["readyMs"] = milliseconds_since(started);
    report["visibleBefore"] = s.visible("main");
    auto deadline = started + 30s;
    while (!s.visible("main") && Clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    report["shownAfterMs"] = milliseconds_since(started);
    report["visibleAfter"] = s.visible("main");
    report["snapshot"] = s.snapshot("main", "main.png");
    s.close("main");
}

// Another instance holds the data folder's lock (taken before the start, or now once the start-up
// recovery has run). The page registers a project, which waits for it, queues a rename behind
// it and calls commands of the main thread and an asynchronous one meanwhile; then the window
// closes while the registration still waits.
void run_lock_wait(Scenario& s, Json& report, const Backend& backend,
                   const std::filesystem::path& out, LockHolder& other_instance,
                   const char* program, Clock::time_point& close_started) {
    report["mainReady"] = s.wait_for("main", k_ready);
    // The page's own TeX detection has run (on the worker too).
    report["texliveDone"] = s.wait_for("main", "window.quilloraPage.texlive !== null");
    if (!other_instance.holding()) {
        auto deadline = Clock::now() + 60s;
        while (!backend->start_up.recovered.is_open() && Clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        report["recovered"] = backend->start_up.recovered.is_open();
        other_instance.start(program, backend->data);
    }
    report["lockHeld"] = other_instance.holding();
    std::filesystem::create_directories(out / "project");
    std::FILE* file = std::fopen((out / "project" / "main.tex").c_str(), "w");
    std::fputs("\\documentclass{article}", file);
    std::fclose(file);
    auto later = [](const std::string& name, const std::string& call) {
        return "window." + name + " = 'waiting'; " + k_invoke + call + ".then(value => window." +
               name + " = {ok: value}, error => window." + name + " = {error}); return true;";
    };
    s.script("main", later("probeRegister", "('project_register', {root: " +
                                                Json((out / "project").string()).dump() + "})"));
    s.script("main", later("probeRename", "('project_rename', {projectId: 'x', name: 'y'})"));
    // The page's order: what it sends after the registration waits behind it, while the page
    // itself (and the main thread that runs its scripts) goes on.
    s.script("main", later("probeSystemInfo", "('get_system_info')"));
    s.script("main", later("probeTheme", "('set_native_window_theme', {theme: 'dark'})"));
    s.script("main", later("probeClipboard", "('read_clipboard_file_paths')"));
    report["pageAnswers"] = s.script("main", "return 1 + 1;");
    report["systemInfoWhileHeld"] = s.script("main", "return window.probeSystemInfo;");
    report["themeWhileHeld"] = s.script("main", "return window.probeTheme;");
    report["clipboardWhileHeld"] = s.script("main", "return window.probeClipboard;");
    report["registerWhileHeld"] = s.script("main", "return window.probeRegister;");
    report["renameWhileHeld"] = s.script("main", "return window.probeRename;");
    // Taken after the start, the lock is awaited inside the registration's operation.
    auto active = [&] { return backend->lifecycle.lock_ignoring_poison()->active; };
    auto deadline = Clock::now() + 60s;
    while (report.contains("recovered") && active() == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    report["activeOperations"] = active();
    close_started = Clock::now();
    s.close("main");
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    std::string mode = argv[1];
    std::filesystem::path out = argv[2];
    if (mode == "hold-lock")
        return hold_lock_until_input_ends(out);
    bool lock_wait = mode.starts_with("lock-wait");
    LockHolder other_instance;
    if (mode == "lock-wait-at-start")
        other_instance.start(argv[0], resolve_backend_paths().value().data);
    // Loopback requests of the scenario go straight to their server.
    for (const auto& name : quillora::testing::proxy_variables())
        ::unsetenv(name.c_str());

    ApplicationOptions options;
    if (mode == "hidden") {
        static std::string page = [] {
            auto asset = find_embedded_asset("index.html");
            std::string text(asset->bytes.begin(), asset->bytes.end());
            auto body = text.find("<body>");
            text.replace(body, 6, "<body data-show=\"never\">");
            return text;
        }();
        options.assets = [](std::string_view path) -> std::optional<Asset> {
            if (path == "/index.html")
                return Asset{mime_type_for(path),
                             {reinterpret_cast<const unsigned char*>(page.data()), page.size()}};
            return find_embedded_asset(path);
        };
    }

    Json report = Json::object();
    std::optional<Backend> backend;
    std::thread scenario_thread;
    Clock::time_point close_started;
    const char* program = argv[0];
    std::promise<void> ended;
    std::shared_future<void> ended_future = ended.get_future().share();
    options.on_started = [&](const std::shared_ptr<DesktopApp>& app) {
        backend = app->managed_backend();
        // The safety task's eight seconds started before this point.
        Clock::time_point started = Clock::now();
        scenario_thread = std::thread([&report, &backend, &other_instance, &close_started, program,
                                       lock_wait, app, out, mode, started, ended_future] {
            Scenario scenario(app, out);
            try {
                if (mode == "hidden")
                    run_hidden(scenario, report, started);
                else if (mode == "facilities")
                    run_facilities(scenario, report, out, FacilityPart::FilesWindowsAndOpener);
                else if (mode == "facilities-dialogs")
                    run_facilities(scenario, report, out, FacilityPart::Dialogs);
                else if (mode == "facilities-menus")
                    run_facilities(scenario, report, out, FacilityPart::MenusAndTrays);
                else if (mode == "uv-events")
                    run_uv_events(scenario, report);
                else if (lock_wait)
                    run_lock_wait(scenario, report, *backend, out, other_instance, program,
                                  close_started);
                else
                    run_shown(scenario, report, backend, out, started);
            } catch (const std::exception& error) {
                report["probeError"] = error.what();
                post_to_main([app] { app->request_exit(3); });
                return;
            }
            // The last window is closed: the application must end by itself.
            if (ended_future.wait_for(20s) == std::future_status::ready)
                return;
            std::fputs("[probe] the application did not end after its last window\n", stderr);
            post_to_main([app] { app->request_exit(4); });
        });
    };
    int code = run_application(1, argv, std::move(options));
    Clock::time_point returned = Clock::now();
    ended.set_value();
    if (scenario_thread.joinable())
        scenario_thread.join();
    if (lock_wait && close_started != Clock::time_point())
        report["exitAfterCloseMs"] =
            std::chrono::duration_cast<std::chrono::milliseconds>(returned - close_started).count();
    report["exitCode"] = code;
    report["shutDown"] = backend && (*backend)->lifecycle.lock_ignoring_poison()->shut_down;
    std::puts(report.dump().c_str());
    return code;
}

// The commands that wait on a server or a child process, stopped while they wait: the driver
// exits 0 promptly after SIGTERM, SIGINT or the end of its input (the shutdown line followed by
// the end of input too), writes the command's answer at the shutdown, and leaves only what that
// command leaves then. How promptly is measured by bench/stop_bench.cpp.

#include "core/backend/shutdown_check.hpp"
#include "tests/support/driver_session.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DriverOptions;
using testing::DriverSession;
using testing::eventually;
using testing::LoopbackServer;
using testing::read_text;
using testing::TempDir;
using testing::write_program;
using testing::write_text;

using testing::Gate;

// A server that trickles an installer it announces as 1,000,000,000 bytes (1 KiB every 0.3 s)
// and others that hold the request without any answer: an installer mirror, the web service's
// project list and its upload.
class SlowServers {
  public:
    // The handlers capture this and run on the server's threads, so they are all registered before
    // start and the object has to stay where it is while the server runs.
    SlowServers() {
        auto& server = m_server.server();
        server.Get("/trickle.bin", [](const httplib::Request&, httplib::Response& response) {
            // The announced length is far more than a run ever receives, so the body is still
            // arriving when the stop comes.
            response.set_content_provider(1'000'000'000, "application/octet-stream",
                                          [](size_t offset, size_t, httplib::DataSink& sink) {
                                              // The first KiB goes out at once, so the driver gets
                                              // body bytes without delay; only the chunks after it
                                              // are spaced out.
                                              if (offset > 0)
                                                  std::this_thread::sleep_for(300ms);
                                              std::string kib(1024, 'k');
                                              // The result of the write is passed on, so once the
                                              // client is gone a failed write ends the transfer
                                              // instead of trickling on.
                                              return sink.write(kib.data(), kib.size());
                                          });
        });
        // Each held request keeps its own shared pointer to the gate it found on arrival. It waits
        // outside the mutex, so next_run can take the lock, open that gate and replace it while
        // the handler still uses the old one.
        auto hold = [this](const httplib::Request&, httplib::Response& response) {
            std::shared_ptr<Gate> gate = current_gate();
            m_held = true;
            gate->wait_open();
            response.status = 503;
        };
        server.Get("/silent.bin", hold);
        server.Get("/api/sync/projects/paged", hold);
        server.Post(R"(/api/sync/project/([^/]+)/upload)", hold);
        m_server.start();
    }
    // Opening the gate here, before any member is destroyed, lets a handler still parked in
    // wait_open return. It also covers a test that left early on a failed assertion.
    ~SlowServers() { next_run(); }

    std::string url(const std::string& path) const { return m_server.url(path); }
    // Whether a request is held since next_run.
    bool held() const { return m_held; }
    // Lets the requests held so far end (each run's driver is gone by then).
    void next_run() {
        // Under one lock the old gate is opened and a fresh one put in its place: requests already
        // waiting go on to their 503, while later ones are held again. Clearing the flag makes
        // held() speak only of the new run.
        std::lock_guard lock(m_mutex);
        m_release->open();
        m_release = std::make_shared<Gate>();
        m_held = false;
    }

  private:
    std::shared_ptr<Gate> current_gate() {
        std::lock_guard lock(m_mutex);
        return m_release;
    }

    // Guards m_release, which server threads read while the test thread replaces it. m_held is
    // atomic because held() reads it without the lock.
    std::mutex m_mutex;
    std::shared_ptr<Gate> m_release = std::make_shared<Gate>();
    std::atomic<bool> m_held{false};
    // Declared last and so destroyed first, while the mutex, gate and flag that its handlers use
    // still exist.
    LoopbackServer m_server;
};

// Two signals and three endings over standard input. ShutdownLine keeps the input open until the
// answer has come, ShutdownLineThenEnd closes it directly after the line, and InputEnd closes it
// with no line at all.
enum class Stop { Term, Interrupt, ShutdownLine, ShutdownLineThenEnd, InputEnd };

// The text serves both as the printed parameter and as the tail of the test's name, so two stops
// must not share one. The "?" is reached only by a value outside the enumerators.
std::string stop_name(Stop stop) {
    switch (stop) {
    case Stop::Term:
        return "SIGTERM";
    case Stop::Interrupt:
        return "SIGINT";
    case Stop::ShutdownLine:
        return "shutdown line";
    case Stop::ShutdownLineThenEnd:
        return "shutdown line, end of input";
    case Stop::InputEnd:
        return "end of input";
    }
    return "?";
}

// How gtest shows a row's stop.
[[maybe_unused]] void PrintTo(Stop stop, std::ostream* out) {
    *out << stop_name(stop);
}

// The paths of one test, all under its temporary directory. The destination already holds an older
// file when the driver starts, so a check can tell whether a stopped download touched it.
struct Folders {
    fs::path root;
    fs::path bin;     // first on the driver's PATH: the sleeping tools
    fs::path project; // a small LaTeX project
    fs::path destination;
};

// What a sleeping tool leaves: the file holding its process id, once it runs.
fs::path started_marker(const Folders& folders, const std::string& tool) {
    return folders.root / ("started-" + tool);
}

// The script writes its process id to a .tmp file and renames it, so the marker never appears
// half-written: for uv, started-uv.tmp becomes started-uv. The exec then replaces the shell with
// sleep under the same id, so the id in the marker is that of the process that has to go away.
void write_sleeping_tool(const Folders& folders, const std::string& tool) {
    write_program(folders.bin / tool, "echo $$ > '" + started_marker(folders, tool).string() +
                                          ".tmp'\nmv '" + started_marker(folders, tool).string() +
                                          ".tmp' '" + started_marker(folders, tool).string() +
                                          "'\nexec sleep 30");
}

bool tool_started(const Folders& folders, const std::string& tool) {
    return fs::exists(started_marker(folders, tool));
}

// A tool that never started counts as ended, so a check means something only after tool_started
// was seen. atoi gives 0 for text that is no number, and an id of 0 or less names no single
// process, so that counts as ended too.
bool tool_ended(const Folders& folders, const std::string& tool) {
    if (!tool_started(folders, tool))
        return true;
    int pid = std::atoi(read_text(started_marker(folders, tool)).c_str());
    return pid <= 0 || !testing::process_alive(pid);
}

// One command and how to bring it to its wait. The test writes the sleeping tools, calls send,
// polls waiting, applies one of the stops and, once the driver has exited, hands the answer to
// check.
struct Case {
    // Becomes part of the test's name with punctuation turned into underscores, so names must
    // still differ after that.
    std::string name;
    std::vector<Stop> stops;
    // Programs of these names are written into the folder that comes first on the driver's PATH,
    // hiding any real ones.
    std::vector<std::string> sleeping_tools;
    // Sends the command (after any set-up request) and returns its request id.
    std::function<int(DriverSession&, const Folders&)> send;
    // Whether the command now waits where the case means it to.
    std::function<bool(DriverSession&, const Folders&)> waiting;
    // Checks the command's answer line and what it left.
    std::function<void(const Json& answer, const DriverSession&, const Folders&)> check;
};

// An answer without an error compares as null and fails, and the whole answer is printed with the
// failure.
void expect_error(const Json& answer, const Json& error) {
    EXPECT_EQ(answer.value("error", Json()), error) << answer.dump();
}

// The two sync commands answer with an object where the downloads answer with a plain string. The
// status is null, as the server has sent none by then.
const Json k_sync_shutdown = {{"kind", "io"}, {"status", nullptr}, {"message", k_shutting_down}};

// A failed registration is reported but does not end the test here, because gtest's ASSERT macros
// need a function returning void. The id is then empty.
std::string register_held_project(DriverSession& driver, const Folders& folders) {
    Json registered = driver.call("project_register", {{"root", folders.project.string()}});
    EXPECT_TRUE(registered.contains("ok")) << registered.dump();
    return registered.value("ok", Json::object()).value("id", "");
}

// The cases; their commands reach `servers`, which is only looked at when they run (the table
// is also read for the rows' names, without any).
std::vector<Case> cases(const SlowServers* servers) {
    // A row refers to its case by position in this table, so every call has to build the same
    // cases in the same order, whatever pointer it is given.
    std::vector<Case> table;
    table.push_back(
        {"environment_download, body trickling",
         {Stop::Term, Stop::Interrupt, Stop::InputEnd},
         {},
         [servers](DriverSession& driver, const Folders& folders) {
             return driver.send("environment_download",
                                {{"url", servers->url("/trickle.bin")},
                                 {"destPath", folders.destination.string()}});
         },
         [](DriverSession& driver, const Folders&) {
             // A progress event shows that the body has begun, which sets this case apart from the
             // next one, where not even a head arrives.
             return driver.wait_for_event("environment-download-progress", 30s).has_value();
         },
         [](const Json& answer, const DriverSession&, const Folders& folders) {
             // Stopped in mid-body, the download says "interrupted", keeps what it received in the
             // .part file and leaves the older file at the destination alone.
             expect_error(answer, "download interrupted: Backend is shutting down");
             EXPECT_EQ(read_text(folders.destination), "the old installer");
             auto part = folders.destination.string() + ".part";
             // Asserted, since file_size throws for a file that does not exist.
             ASSERT_TRUE(fs::exists(part));
             EXPECT_GE(fs::file_size(part), 1024u);
             // How many chunks arrived depends on timing, so the expected text takes its length
             // from the file: three chunks would give 3072 bytes, all of them k.
             EXPECT_EQ(read_text(part), std::string(fs::file_size(part), 'k'));
         }});
    table.push_back({"environment_download, no response head",
                     {Stop::Term, Stop::InputEnd},
                     {},
                     [servers](DriverSession& driver, const Folders& folders) {
                         return driver.send("environment_download",
                                            {{"url", servers->url("/silent.bin")},
                                             {"destPath", folders.destination.string()}});
                     },
                     [servers](DriverSession&, const Folders&) { return servers->held(); },
                     [](const Json& answer, const DriverSession&, const Folders& folders) {
                         // With no response head the message says "failed" instead of
                         // "interrupted", and with no body byte received there is no .part file
                         // either.
                         expect_error(answer, "download failed: Backend is shutting down");
                         EXPECT_EQ(read_text(folders.destination), "the old installer");
                         EXPECT_FALSE(fs::exists(folders.destination.string() + ".part"));
                     }});
    table.push_back({"quillora_list_projects, server silent",
                     {Stop::Term, Stop::InputEnd},
                     {},
                     [servers](DriverSession& driver, const Folders&) {
                         // Only the base address is given; the driver adds the path itself, and
                         // the request shows up in held() when it reaches the paged project list.
                         return driver.send("quillora_list_projects",
                                            {{"serverUrl", servers->url("")}, {"apiKey", "key"}});
                     },
                     [servers](DriverSession&, const Folders&) { return servers->held(); },
                     [](const Json& answer, const DriverSession&, const Folders&) {
                         expect_error(answer, k_sync_shutdown);
                     }});
    table.push_back({"quillora_upload_project, server silent",
                     {Stop::Interrupt, Stop::InputEnd},
                     {},
                     [servers](DriverSession& driver, const Folders& folders) {
                         return driver.send("quillora_upload_project",
                                            {{"serverUrl", servers->url("")},
                                             {"apiKey", "key"},
                                             {"projectId", "p1"},
                                             {"baseLastModified", 5},
                                             {"projectRoot", folders.project.string()}});
                     },
                     [servers](DriverSession&, const Folders&) { return servers->held(); },
                     [](const Json& answer, const DriverSession&, const Folders& folders) {
                         expect_error(answer, k_sync_shutdown);
                         // An upload that got no answer must not leave a sync file in the project.
                         EXPECT_FALSE(fs::exists(folders.project / ".quillora-sync.json"));
                     }});
    table.push_back(
        {"environment_report, a probe sleeping",
         {Stop::Term, Stop::InputEnd},
         {"pdflatex"},
         [](DriverSession& driver, const Folders&) {
             return driver.send("environment_report", Json::object());
         },
         [](DriverSession&, const Folders& folders) { return tool_started(folders, "pdflatex"); },
         [](const Json& answer, const DriverSession&, const Folders& folders) {
             // Here the stop fails the whole report, whereas detect_texlive below still answers ok
             // when the same tool is cut short.
             expect_error(answer, k_shutting_down);
             // The driver has already exited at this point, but its child may take a moment longer
             // to disappear, so this polls up to the bound.
             EXPECT_TRUE(eventually([&] { return tool_ended(folders, "pdflatex"); },
                                    testing::k_stop_bound));
         }});
    table.push_back(
        {"detect_texlive, the version probe sleeping",
         {Stop::Term, Stop::ShutdownLine, Stop::InputEnd},
         {"pdflatex"},
         [](DriverSession& driver, const Folders&) {
             return driver.send("detect_texlive", Json::object());
         },
         [](DriverSession&, const Folders& folders) { return tool_started(folders, "pdflatex"); },
         [](const Json& answer, const DriverSession&, const Folders& folders) {
             // Asserted before the lookups below, because operator[] on a const Json must not be
             // given a missing key.
             ASSERT_TRUE(answer.contains("ok")) << answer.dump();
             // Finding the program is enough for available; the interrupted probe costs only the
             // version, which is null.
             EXPECT_EQ(answer["ok"]["available"], true);
             EXPECT_EQ(answer["ok"]["version"], nullptr);
             EXPECT_TRUE(eventually([&] { return tool_ended(folders, "pdflatex"); },
                                    testing::k_stop_bound));
         }});
    table.push_back(
        {"check_uv_status, uv sleeping",
         {Stop::Term, Stop::InputEnd},
         {"uv"},
         [](DriverSession& driver, const Folders&) {
             return driver.send("check_uv_status", Json::object());
         },
         [](DriverSession&, const Folders& folders) { return tool_started(folders, "uv"); },
         [](const Json& answer, const DriverSession&, const Folders& folders) {
             // A uv that never answers counts as not installed.
             EXPECT_EQ(answer.value("ok", Json()),
                       (Json{{"installed", false}, {"binary_path", nullptr}, {"version", nullptr}}))
                 << answer.dump();
             EXPECT_TRUE(
                 eventually([&] { return tool_ended(folders, "uv"); }, testing::k_stop_bound));
         }});
    table.push_back(
        {"compile_latex, the engine sleeping",
         {Stop::Interrupt, Stop::ShutdownLine, Stop::ShutdownLineThenEnd, Stop::InputEnd},
         {"pdflatex"},
         [](DriverSession& driver, const Folders& folders) {
             // The compile needs the id of a registered project, so this request is answered in
             // full before the one under test is sent.
             std::string id = register_held_project(driver, folders);
             return driver.send("project_service", {{"projectId", id},
                                                    {"operation", "compile_latex"},
                                                    {"args", {{"mainFile", "main.tex"}}}});
         },
         [](DriverSession&, const Folders& folders) { return tool_started(folders, "pdflatex"); },
         [](const Json& answer, const DriverSession&, const Folders& folders) {
             expect_error(answer, k_shutting_down);
             EXPECT_TRUE(eventually([&] { return tool_ended(folders, "pdflatex"); },
                                    testing::k_stop_bound));
             // The stopped compile must leave no PDF in the build folder.
             EXPECT_FALSE(fs::exists(folders.project / ".orvel" / "build" / "main.pdf"));
         }});
    return table;
}

// A row: a case of cases() and one of its stops. Each is a test of its own, with servers of its
// own, so that ctest runs them side by side.
using StopRow = std::tuple<std::size_t, Stop>;

// Flattens the table into pairs of case index and stop: the first case gives (0, Term), (0,
// Interrupt) and (0, InputEnd), the second goes on with (1, Term). A null pointer will do, since
// no case is run here.
std::vector<StopRow> stop_rows() {
    std::vector<StopRow> rows;
    auto table = cases(nullptr);
    for (std::size_t i = 0; i < table.size(); ++i)
        for (Stop stop : table[i].stops)
            rows.emplace_back(i, stop);
    return rows;
}

class WaitingCommandStops : public ::testing::TestWithParam<StopRow> {};

TEST_P(WaitingCommandStops, EveryWaitingCommandStopsAnswersAndTheDriverExitsPromptly) {
    // A proxy set on the machine could otherwise come between the requests and the loopback
    // servers. The same names go into the driver's options below.
    for (const auto& name : testing::proxy_variables())
        ::unsetenv(name.c_str());
    // Declared before the case, whose lambdas keep a pointer to it, so it outlives them.
    SlowServers servers;
    const Case c = cases(&servers).at(std::get<0>(GetParam()));
    const Stop stop = std::get<1>(GetParam());
    TempDir dir;
    Folders folders{dir.path(), dir / "bin", dir / "paper", dir / "Downloads/setup.pkg"};
    fs::create_directories(folders.bin);
    fs::create_directories(dir / "home");
    write_text(folders.project / "main.tex", "\\documentclass{article}\n"
                                             "\\begin{document}x\\end{document}\n");
    write_text(folders.destination, "the old installer");
    for (const auto& tool : c.sleeping_tools)
        write_sleeping_tool(folders, tool);
    // The rest of PATH is kept behind the test's own folder because the scripts still need mv and
    // sleep. The null check matters, as a string cannot be built from a null pointer.
    const char* path = std::getenv("PATH");
    DriverOptions options{{{"PATH", folders.bin.string() + ":" + (path ? path : "")}},
                          testing::proxy_variables()};
    servers.next_run();
    DriverSession driver(dir.path(), options);
    int request = c.send(driver, folders);
    // Without this wait the stop could arrive before the command is blocked, and the row would
    // pass without testing the wait it is named for.
    ASSERT_TRUE(eventually([&] { return c.waiting(driver, folders); }, 30s));

    switch (stop) {
    case Stop::Term:
        ASSERT_EQ(::kill(driver.pid(), SIGTERM), 0);
        break;
    case Stop::Interrupt:
        ASSERT_EQ(::kill(driver.pid(), SIGINT), 0);
        break;
    case Stop::ShutdownLine:
        // The line is seen while the command runs, not after it.
        driver.send_line("{\"shutdown\":true}");
        // The input is still open here, so the answer can only be due to the line and not to the
        // end of input.
        ASSERT_TRUE(driver.wait_for_answer(request, testing::k_stop_bound))
            << "no answer within the bound";
        driver.close_input();
        break;
    case Stop::ShutdownLineThenEnd:
        // Nothing is awaited between the two, so the driver may meet the end of input while it is
        // still handling the line.
        driver.send_line("{\"shutdown\":true}");
        driver.close_input();
        break;
    case Stop::InputEnd:
        driver.close_input();
        break;
    }
    // The exit status has to be 0 for the signals as well, so the driver must handle them and not
    // die of them.
    ASSERT_EQ(driver.wait_exit(testing::k_stop_bound), 0) << driver.stderr_text();
    // No time is allowed, since a driver that has exited writes nothing more. After ShutdownLine
    // this asks a second time for the same answer, so wait_for_answer must still give it.
    auto answer = driver.wait_for_answer(request, 0ms);
    // Done only after the exit, so a held request cannot have been answered by the server while
    // the driver was stopping.
    servers.next_run();
    ASSERT_TRUE(answer) << "no answer";
    c.check(*answer, driver, folders);
}

INSTANTIATE_TEST_SUITE_P(DriverShutdown, WaitingCommandStops, ::testing::ValuesIn(stop_rows()),
                         [](const ::testing::TestParamInfo<StopRow>& info) {
                             // "check_uv_status, uv sleeping", SIGTERM ->
                             // "check_uv_status_uv_sleeping_SIGTERM"
                             std::string name;
                             // The concatenation yields a new string that lives as long as the
                             // loop, though the table it came from is gone by then. A run of other
                             // characters gives a single underscore, so ", " does not become two.
                             // The cast is there because isalnum is undefined for negative values.
                             for (char c : cases(nullptr).at(std::get<0>(info.param)).name + " " +
                                               stop_name(std::get<1>(info.param)))
                                 if (std::isalnum(static_cast<unsigned char>(c)) || c == '_')
                                     name += c;
                                 else if (!name.empty() && name.back() != '_')
                                     name += '_';
                             return name;
                         });

// Requests whose input ends right after them: work that ends by itself within the end of input's
// second still answers as it would have (a file in place, a refusal of the mirror).
TEST(DriverShutdown, DownloadsThatEndAtOnceAnswerAfterTheEndOfInput) {
    for (const auto& name : testing::proxy_variables())
        ::unsetenv(name.c_str());
    LoopbackServer files;
    files.server().Get("/small.bin", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(5000, 'x'), "application/octet-stream");
    });
    files.server().Get("/missing.bin", [](const httplib::Request&, httplib::Response& response) {
        response.status = 404;
    });
    files.start();
    TempDir dir;
    // One JSON request per line. The file name doubles as the request id, which is how the answers
    // are found again below.
    std::string input;
    for (const char* name : {"small.bin", "missing.bin"})
        input += Json{{"id", name},
                      {"command", "environment_download"},
                      {"args",
                       {{"url", files.url(std::string("/") + name)},
                        {"destPath", (dir / "Downloads" / name).string()}}}}
                     .dump() +
                 "\n";
    auto run = testing::run_driver(dir.path(), input, {}, testing::EndOfInput::Stops);
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    // Keyed by id because the two downloads may answer in either order; lines without an id are
    // passed over.
    std::map<std::string, Json> answers;
    for (const auto& line : run.lines)
        if (line.contains("id"))
            answers[line["id"].get<std::string>()] = line;
    // On a machine too busy to end them within the end of input's second, the stop ends them
    // instead: they answer the shutdown's error, or the stop's deadline cuts them without an
    // answer. Either way no file is left half-written.
    const Json stopped = "download failed: Backend is shutting down";
    // The null test has to come first, since value() throws on anything but an object.
    auto ended_by_the_stop = [&](const Json& answer) {
        return answer.is_null() || answer.value("error", Json()) == stopped;
    };
    // For an id that was never answered, operator[] inserts a null, which the lambda above takes
    // as cut off. The reference stays valid when the second lookup inserts, as std::map does not
    // move its elements.
    const Json& small = answers["small.bin"];
    if (ended_by_the_stop(small)) {
        // The stop may come just before or just after the file is put in place, so both no file
        // and a complete one pass. A missing file is given the expected text, leaving one
        // comparison that fails only for other content.
        auto kept = fs::exists(dir / "Downloads" / "small.bin")
                        ? read_text(dir / "Downloads" / "small.bin")
                        : std::string(5000, 'x');
        EXPECT_EQ(kept, std::string(5000, 'x')) << "a half-written download";
    } else {
        EXPECT_EQ(small.value("ok", Json()),
                  (Json{{"path", (dir / "Downloads" / "small.bin").string()}, {"bytes", 5000}}))
            << small.dump();
        EXPECT_EQ(read_text(dir / "Downloads" / "small.bin"), std::string(5000, 'x'));
    }
    const Json& missing = answers["missing.bin"];
    if (!ended_by_the_stop(missing)) {
        EXPECT_EQ(missing.value("error", Json()),
                  "mirror responded 404 for " + files.url("/missing.bin"));
    }
    // Holds whether the 404 or the stop ended the request: neither may create the destination.
    EXPECT_FALSE(fs::exists(dir / "Downloads" / "missing.bin"));
}

} // namespace
} // namespace quillora

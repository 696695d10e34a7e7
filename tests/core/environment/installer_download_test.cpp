/*
 * Runs download_installer against a loopback HTTP server whose routes answer well, badly, slowly
 * or not at all, and checks the returned result, the progress events and the files left on disk.
 * Most tests call the function in this process with a sink that records events; the last ones send
 * the same work to a separate driver process, so that it can be killed or given a tiny disk. The
 * rule behind the checks is that bytes go to a part file first, and the destination changes only
 * when the whole body has arrived. Stalling routes wait on gates, which must be opened before
 * their server is destroyed or its handlers hold up the teardown.
 */
#include "core/environment/installer_download.hpp"

#include "tests/support/driver_session.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <mutex>
#include <optional>

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::DriverOptions;
using testing::DriverSession;
using testing::LoopbackServer;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The same size gives the same text, so both ends can be compared. With i * 7 alone the letters
// would repeat every 26 bytes; i / 251 moves them one step on after each 251 bytes, so byte 251 is
// 'q' where it would have been 'p'. A chunk of 65536 bytes written twice therefore shows up in a
// comparison.
std::string pattern(std::size_t size) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return text;
}

using testing::Gate;

// The routes every download test uses, and the test's own `more` routes.
class InstallerServer {
  public:
    using Routes = std::function<void(httplib::Server&)>;
    // The handlers capture `this`, so the object must stay where it was built while the server
    // runs.
    explicit InstallerServer(std::string body = pattern(300'000), const Routes& more = {})
        : m_body(std::move(body)) {
        // Done before the server starts: a proxy named in the environment could catch the loopback
        // requests, and the curl that a test starts inherits this environment too.
        for (const auto& name : testing::proxy_variables())
            ::unsetenv(name.c_str());
        auto& server = m_server.server();
        server.Get("/file.bin", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(m_body, "application/octet-stream");
        });
        // Sent chunked, so the response has no Content-Length and the client can't know the total
        // until the end. The provider is called again with the offset reached so far: 300,000
        // bytes go out as four pieces of 65,536 and one of 37,856, then done() closes the body.
        server.Get("/unsized.bin", [this](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider(
                "application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
                    if (offset >= m_body.size()) {
                        sink.done();
                        return true;
                    }
                    std::size_t size = std::min<std::size_t>(65536, m_body.size() - offset);
                    return sink.write(m_body.data() + offset, size);
                });
        });
        server.Get("/empty.bin", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("", "application/octet-stream");
        });
        server.Get("/missing.bin", [](const httplib::Request&, httplib::Response& response) {
            response.status = 404;
            response.set_content("not here", "text/plain");
        });
        // Announces 1000 bytes, sends 100, and then returns false, which cuts the connection. The
        // client is left with a body shorter than its Content-Length, not with a clean end.
        server.Get("/reset.bin", [](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(1000, "application/octet-stream",
                                          [](size_t offset, size_t, httplib::DataSink& sink) {
                                              if (offset > 0)
                                                  return false;
                                              return sink.write(std::string(100, 'r').data(), 100);
                                          });
        });
        // Ten of the 1000 announced bytes arrive and then nothing, with the connection still open.
        // The handler sits in the gate for at most 20 s, so a client must give up through its own
        // timeout, a shutdown or its death.
        server.Get("/stall.bin", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(1000, "application/octet-stream",
                                          [this](size_t offset, size_t, httplib::DataSink& sink) {
                                              if (offset > 0) {
                                                  m_release.wait_open(20s);
                                                  return false;
                                              }
                                              return sink.write("0123456789", 10);
                                          });
        });
        // Forty one-byte chunks with 20 ms before each make the transfer last at least 800 ms,
        // long enough for several progress intervals.
        server.Get("/trickle.bin", [](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider("application/octet-stream",
                                                  [](size_t offset, httplib::DataSink& sink) {
                                                      if (offset >= 40) {
                                                          sink.done();
                                                          return true;
                                                      }
                                                      std::this_thread::sleep_for(20ms);
                                                      return sink.write("t", 1);
                                                  });
        });
        // Announces 2^60 bytes and sends none. Only the announced size matters here, as it is more
        // than a disk has free.
        server.Get("/huge.bin", [](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(std::size_t(1) << 60, "application/octet-stream",
                                          [](size_t, size_t, httplib::DataSink&) { return false; });
        });
        // The extra routes are added before start(), so no request can arrive while the route
        // table still changes.
        if (more)
            more(server);
        m_server.start();
    }
    // Runs before the members are destroyed, so a handler still waiting in /stall.bin ends now
    // instead of holding up the server's end for up to 20 s.
    ~InstallerServer() { m_release.open(); }

    std::string url(const std::string& path) const { return m_server.url(path); }
    const std::string& body() const { return m_body; }
    void release() { m_release.open(); }

  private:
    // Members are destroyed in reverse order: m_server has to stay last, so that it goes first,
    // while the body and the gate its handlers use still exist.
    std::string m_body;
    Gate m_release;
    LoopbackServer m_server;
};

// Entry i of `times` is the moment entry i of `events` was received. The function from sink()
// points back at this object, which must outlive the download and not be moved.
struct Recorded {
    std::vector<DownloadProgress> events;
    std::vector<std::chrono::steady_clock::time_point> times;
    std::function<void(const DownloadProgress&)> sink() {
        return [this](const DownloadProgress& step) {
            events.push_back(step);
            times.push_back(std::chrono::steady_clock::now());
        };
    }
};

// A name with an extension just gets ".part"; one without gets ".download.part".
TEST(InstallerDownload, PartFileNames) {
    EXPECT_EQ(download_part_path("/d/MacTeX.pkg"), "/d/MacTeX.pkg.part");
    EXPECT_EQ(download_part_path("/d/install-tl-unx.tar.gz"), "/d/install-tl-unx.tar.gz.part");
    EXPECT_EQ(download_part_path("/d/setup"), "/d/setup.download.part");
    // std::filesystem takes a leading dot as part of the stem, so ".hidden" counts as a name
    // without an extension.
    EXPECT_EQ(download_part_path("/d/.hidden"), "/d/.hidden.download.part");
    EXPECT_EQ(download_part_path("relative"), "relative.download.part");
}

TEST(InstallerDownload, WritesTheBodyThroughThePartFileLikeCurl) {
    TempDir dir;
    InstallerServer server;
    struct Case {
        const char* path;
        bool sized;
    };
    for (const Case& c : {Case{"/file.bin", true}, Case{"/unsized.bin", false}}) {
        // Skipping the slash turns "/file.bin" into "file.bin.pkg". Neither "downloads" nor "sub"
        // exists on the first pass, so the download has to create the parent folders itself.
        const auto destination = dir / "downloads/sub" / (std::string(c.path + 1) + ".pkg");
        Recorded recorded;
        auto result = download_installer(server.url(c.path), destination, 0, recorded.sink());
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(result->path, destination.string());
        EXPECT_EQ(result->bytes, server.body().size());
        EXPECT_FALSE(std::filesystem::exists(download_part_path(destination)));

        // curl fetches the same URL as an independent reference, and cmp -s exits with 0 only when
        // both files are identical.
        const auto oracle = dir / (std::string(c.path + 1) + ".curl");
        ASSERT_EQ(
            std::system(
                ("curl -s -o '" + oracle.string() + "' '" + server.url(c.path) + "'").c_str()),
            0);
        EXPECT_EQ(std::system(
                      ("cmp -s '" + oracle.string() + "' '" + destination.string() + "'").c_str()),
                  0);

        ASSERT_GE(recorded.events.size(), 2u);
        EXPECT_EQ(recorded.events.front().stage, "download"); // the first chunk always reports
        const auto& done = recorded.events.back();
        EXPECT_EQ(done.stage, "done");
        EXPECT_EQ(done.url, server.url(c.path));
        EXPECT_EQ(done.received, server.body().size());
        // Holds for the unsized route as well: once the body has ended, the total is the number of
        // bytes received.
        EXPECT_EQ(done.total, server.body().size());
        for (std::size_t i = 0; i + 1 < recorded.events.size(); ++i) {
            EXPECT_EQ(recorded.events[i].stage, "download");
            // Until then a total of 0 stands for a size the server did not announce.
            EXPECT_EQ(recorded.events[i].total, c.sized ? server.body().size() : 0u);
        }
    }
}

// The final "done" event is left out of the spacing check, since it may follow the previous report
// at once.
TEST(InstallerDownload, ProgressIsThrottledToOneEventPerInterval) {
    TempDir dir;
    InstallerServer server;
    Recorded recorded;
    auto result =
        download_installer(server.url("/trickle.bin"), dir / "trickle.bin", 0, recorded.sink());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->bytes, 40u);
    ASSERT_GE(recorded.events.size(), 2u);
    EXPECT_EQ(recorded.events.back().stage, "done");
    EXPECT_EQ(recorded.events.back().total, 40u);
    // The download reads its clock just before it reports; the sink reads its own a moment later,
    // so two reports seen here may be a little under the interval apart.
    for (std::size_t i = 1; i + 1 < recorded.events.size(); ++i)
        EXPECT_GE(recorded.times[i] - recorded.times[i - 1], 190ms);
    // 40 chunks of one byte each, but far fewer events.
    EXPECT_LT(recorded.events.size(), 20u);
}

TEST(InstallerDownload, FailuresNameTheirStepAndLeaveTheDestinationAlone) {
    TempDir dir;
    InstallerServer server;
    const auto destination = dir / "installer.pkg";
    const auto part = download_part_path(destination);
    struct Case {
        std::string url;
        std::string error_prefix;
        std::optional<std::size_t> part_size; // none: no part file
    };
    // The first URL has a space at both ends: the request still reaches the route, but the message
    // quotes the URL as given, hence the two spaces after "for". A part file stays only where body
    // bytes were received, the 100 of /reset.bin. The huge size is 2^60 bytes, and 2^60 / 2^30
    // gives the 1073741824 GB of the message.
    const Case cases[] = {
        {" " + server.url("/missing.bin") + " ",
         "mirror responded 404 for  " + server.url("/missing.bin") + " ", std::nullopt},
        {server.url("/reset.bin"), "download interrupted: ", 100},
        {server.url("/huge.bin"), "not enough disk space: need 1073741824 GB, ", std::nullopt},
        {"file:///etc/passwd", "download failed: unsupported protocol", std::nullopt},
        {"ftp://127.0.0.1/x", "download failed: unsupported protocol", std::nullopt},
        {"http://127.0.0.1:1/refused", "download failed: ", std::nullopt},
    };
    // Every case starts from an old installer and no part file, so what is found afterwards comes
    // from this download alone.
    for (const Case& c : cases) {
        write_text(destination, "old installer");
        std::filesystem::remove(part);
        Recorded recorded;
        auto result = download_installer(c.url, destination, 0, recorded.sink());
        ASSERT_FALSE(result) << c.url;
        EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << result.error();
        EXPECT_EQ(read_text(destination), "old installer") << c.url;
        EXPECT_EQ(std::filesystem::exists(part), c.part_size.has_value()) << c.url;
        if (c.part_size) {
            EXPECT_EQ(std::filesystem::file_size(part), *c.part_size) << c.url;
        }
        // A failed download may have reported some chunks, or none, but it must not report "done".
        for (const auto& event : recorded.events)
            EXPECT_EQ(event.stage, "download");
    }
    // The full text this time, with an empty sink. Shifting the available bytes right by 30 gives
    // whole GB rounded down, and the place named is the destination's folder.
    EXPECT_EQ(download_installer(server.url("/huge.bin"), destination, 0, {}).error(),
              "not enough disk space: need 1073741824 GB, " +
                  std::to_string(std::filesystem::space(dir.path()).available >> 30) +
                  " GB free at " + dir.path().string());
}

TEST(InstallerDownload, BlankUrlCreatesNothingAndAnEmptyBodyGivesAnEmptyFile) {
    TempDir dir;
    InstallerServer server;
    // A URL of blanks counts as empty, and it is refused before any folder is created.
    auto blank = download_installer("   ", dir / "new/folder/x.pkg", 0, {});
    EXPECT_EQ(blank.error(), "download URL is empty");
    EXPECT_FALSE(std::filesystem::exists(dir / "new"));

    // An empty body is a success that replaces the old content. No chunk arrives, so there is no
    // "download" event and "done" is the only one.
    write_text(dir / "empty.pkg", "old content");
    Recorded recorded;
    auto result =
        download_installer(server.url("/empty.bin"), dir / "empty.pkg", 0, recorded.sink());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->bytes, 0u);
    EXPECT_EQ(read_text(dir / "empty.pkg"), "");
    ASSERT_EQ(recorded.events.size(), 1u);
    EXPECT_EQ(recorded.events[0].stage, "done");
    EXPECT_EQ(recorded.events[0].received, 0u);
    EXPECT_EQ(recorded.events[0].total, 0u);
}

// The second download is tried from the first one's progress sink, on its own thread, while the
// first one is certainly under way.
TEST(InstallerDownload, AStalledTransferEndsAndASecondDownloadToTheSameFileIsRefused) {
    TempDir dir;
    InstallerServer server;
    const auto destination = dir / "stall.pkg";
    // Stays empty until the sink has run, which both limits the second attempt to one and lets the
    // test see that it took place.
    std::optional<Result<DownloadResult>> second;
    DownloadOptions options;
    // Well below the 20 s the route waits, so it is the client's timeout that ends the transfer.
    options.stall_timeout = 1500ms;
    auto first = download_installer(
        server.url("/stall.bin"), destination, 0,
        [&](const DownloadProgress&) {
            if (!second)
                second = download_installer(server.url("/file.bin"), destination, 0, {});
        },
        options);
    ASSERT_TRUE(second);
    ASSERT_FALSE(*second);
    EXPECT_EQ(second->error(), "cannot write " + download_part_path(destination).string() +
                                   ": another download to this file is running");
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().starts_with("download interrupted: ")) << first.error();
    // Exactly the first download's ten bytes: the refused one neither truncated the part file nor
    // wrote to it.
    EXPECT_EQ(read_text(download_part_path(destination)), "0123456789");
    EXPECT_FALSE(std::filesystem::exists(destination));
}

// The shutdown, raised at a chosen point of the transfer (deterministically: from the progress
// sink on the download's own thread, or once the server holds the request), ends the download:
// between chunks and while it waits for the next chunk with "download interrupted: ", the
// ".part" file keeping what was written; while it waits for the response head (or before it
// starts) with "download failed: " and no ".part" file. The destination is never replaced.
TEST(InstallerDownload, TheShutdownEndsItWithoutReplacingTheDestination) {
    TempDir dir;
    Gate answer_late; // opened before the server goes, so that its handler ends
    // Set on a server thread and read on the test's thread, so it has to be atomic.
    std::atomic<bool> held{false};
    // The route holds references to the gate and the flag, which are declared before the server so
    // that they outlive it.
    InstallerServer server(pattern(300'000), [&](httplib::Server& routes) {
        routes.Get("/silent.bin", [&](const httplib::Request&, httplib::Response& response) {
            held = true;
            answer_late.wait_open(20s);
            response.set_content("late", "application/octet-stream");
        });
    });
    enum class Raise { Before, OnFirstChunk, WhenHeld };
    struct Case {
        const char* name;
        const char* path;
        Raise raise;
        std::string error;
        std::optional<std::string> body; // the route's body when a part file stays; none: no part
    };
    const Case cases[] = {
        {"stalled after a chunk", "/stall.bin", Raise::OnFirstChunk,
         "download interrupted: Backend is shutting down", "0123456789"},
        {"trickling", "/trickle.bin", Raise::OnFirstChunk,
         "download interrupted: Backend is shutting down", std::string(40, 't')},
        {"no response head", "/silent.bin", Raise::WhenHeld,
         "download failed: Backend is shutting down", std::nullopt},
        {"raised before", "/file.bin", Raise::Before, "download failed: Backend is shutting down",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto destination = dir / "installer.pkg";
        const auto part = download_part_path(destination);
        write_text(destination, "old installer");
        std::filesystem::remove(part);
        held = false;
        // A new signal for each case, because the previous one has already been raised.
        Watch<bool> signal(false);
        DownloadOptions options;
        options.shutdown = ShutdownCheck(signal.subscribe());
        if (c.raise == Raise::Before)
            signal.send(true);
        Recorded recorded;
        // A placeholder the runner overwrites; if it ever stayed, the comparison of the error text
        // would fail.
        Result<DownloadResult> result = failure("not run");
        // The download blocks its thread, and in the /silent.bin case no chunk ever calls the
        // sink, so the signal has to come from this thread while the runner waits.
        std::thread runner([&] {
            result = download_installer(
                server.url(c.path), destination, 0,
                [&](const DownloadProgress& step) {
                    recorded.events.push_back(step);
                    if (c.raise == Raise::OnFirstChunk)
                        signal.send(true);
                },
                options);
        });
        if (c.raise == Raise::WhenHeld) {
            // Waits at most 2000 times 5 ms, about 10 s, which is less than the 20 s the handler
            // holds its answer.
            for (int i = 0; i < 2000 && !held; ++i)
                std::this_thread::sleep_for(5ms);
            // Not an ASSERT: returning here would destroy a thread that is still joinable, which
            // ends the whole process.
            EXPECT_TRUE(held);
            signal.send(true);
        }
        // After the join, `result` and `recorded` belong to this thread alone and can be read
        // without a lock.
        runner.join();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(read_text(destination), "old installer");
        EXPECT_EQ(std::filesystem::exists(part), c.body.has_value());
        if (c.body) {
            // What the last event counted, and no byte more.
            ASSERT_FALSE(recorded.events.empty());
            // For the trickling route, a last event that counted 1 byte means the part file must
            // hold just "t", although the route would have sent 40.
            EXPECT_EQ(read_text(part), c.body->substr(0, recorded.events.back().received));
        }
        for (const auto& event : recorded.events)
            EXPECT_EQ(event.stage, "download");
    }
    // Lets the /silent.bin handler return, so that the server's destructor doesn't have to wait
    // for the gate's timeout.
    answer_late.open();
}

// The client first asks `front`, which serves nothing but the redirect, so the body can only have
// come from the other server.
TEST(InstallerDownload, FollowsARedirectToAnotherPort) {
    TempDir dir;
    InstallerServer server;
    LoopbackServer front;
    front.server().Get("/go", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(server.url("/file.bin"));
    });
    front.start();
    auto result = download_installer(front.url("/go"), dir / "moved.pkg", 0, {});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(read_text(dir / "moved.pkg"), server.body());
}

DriverOptions driver_options() {
    return DriverOptions{{}, testing::proxy_variables()};
}

TEST(InstallerDownload, ThroughTheDriverWithProgressEventsToTheEnd) {
    TempDir dir;
    InstallerServer server(pattern(3'000'000));
    DriverSession driver(dir.path(), driver_options());
    const auto destination = dir / "Downloads/install-tl-unx.tar.gz";
    // A null `expectedBytes` is accepted like a missing one, which the killed-driver test sends.
    auto answer = driver.request("environment_download", {{"url", server.url("/unsized.bin")},
                                                          {"destPath", destination.string()},
                                                          {"expectedBytes", nullptr}});
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["ok"].dump(),
              Json({{"path", destination.string()}, {"bytes", 3'000'000}}).dump());
    auto events = driver.ordered_events("environment-download-progress");
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front()["payload"]["stage"], "download");
    EXPECT_EQ(events.front()["payload"]["total"], 0);
    // The events keep their key order, so comparing the dumps checks the order of the fields as
    // well as their values.
    EXPECT_EQ(events.back()["payload"].dump(), OrderedJson({{"url", server.url("/unsized.bin")},
                                                            {"received", 3'000'000},
                                                            {"total", 3'000'000},
                                                            {"stage", "done"}})
                                                   .dump());
    EXPECT_EQ(read_text(destination), server.body());

    // A string where a number belongs is refused with an error that names the argument.
    auto refused = driver.request("environment_download", {{"url", server.url("/file.bin")},
                                                           {"destPath", destination.string()},
                                                           {"expectedBytes", "many"}});
    ASSERT_TRUE(refused);
    EXPECT_TRUE((*refused)["error"].get<std::string>().starts_with("invalid args `expectedBytes`"));
}

TEST(InstallerDownload, AKilledDriverLeavesTheOldDestinationIntact) {
    TempDir dir;
    InstallerServer server;
    const auto destination = dir / "keep.pkg";
    write_text(destination, "the old installer");
    // Held by a pointer so that the session can be ended in the middle of the test, before the
    // files are read.
    auto driver = std::make_unique<DriverSession>(dir.path(), driver_options());
    // send() does not wait for the answer, as the route stalls after its first ten bytes.
    driver->send("environment_download",
                 {{"url", server.url("/stall.bin")}, {"destPath", destination.string()}});
    // The event shows that the first chunk was handled. SIGKILL leaves no chance to flush or clean
    // up, so the ten bytes expected below must have left the process's own buffers before they
    // were reported.
    ASSERT_TRUE(driver->wait_for_event("environment-download-progress", 30s));
    ::kill(driver->pid(), SIGKILL);
    driver.reset();
    EXPECT_EQ(read_text(destination), "the old installer");
    EXPECT_EQ(read_text(download_part_path(destination)), "0123456789");
}

TEST(InstallerDownload, AFullDiskEndsTheWrite) {
    // Needs a small tmpfs, and where the machine can't give one the test is skipped with the
    // reason.
    if (auto why = testing::small_tmpfs_unavailable())
        GTEST_SKIP() << *why;
    TempDir dir;
    InstallerServer server(pattern(2'000'000));
    const auto small = dir / "small";
    // The folder has to exist before the driver starts, since the wrapper is given it as the place
    // for the small file system.
    std::filesystem::create_directories(small);
    auto options = driver_options();
    // 1 << 20 is 1,048,576 bytes, about half of the 2,000,000-byte body. The unsized route is used
    // because an announced size could be refused by the free-space check before anything was
    // written; here the write itself has to fail.
    options.wrapper = testing::small_tmpfs_wrapper(small, 1 << 20);
    DriverSession driver(dir.path(), options);
    auto answer =
        driver.request("environment_download", {{"url", server.url("/unsized.bin")},
                                                {"destPath", (small / "big.pkg").string()}});
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["error"], "write failed: No space left on device (os error 28)");
}

} // namespace
} // namespace quillora

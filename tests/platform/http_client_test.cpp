/*
 * Drives perform() over real connections on the loopback address, and checks two helpers, the
 * proxy choice from environment variables and the encoding of path segments, from tables of cases.
 * Where a test needs a server, it registers its handlers, starts the server, builds a Request
 * through get() and then checks the response or the error that perform() gives back. An HTTP
 * status such as 404 is a response; errors stand for requests refused, cut off or never connected.
 * Handlers and callbacks record what they saw in locals of the test, which are checked once
 * perform() has returned.
 */
#include "platform/net/http_client.hpp"
#include "tests/support/loopback_server.hpp"

#include "tests/support/loopback_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace quillora::http {
namespace {

using namespace std::chrono_literals;

using testing::LoopbackServer;

Request get(std::string url) {
    Request request;
    request.url = std::move(url);
    // Direct keeps proxy settings of the machine that runs the tests from diverting requests meant
    // for the loopback address.
    request.proxy.mode = ProxyChoice::Mode::Direct;
    return request;
}

TEST(HttpClient, AnswersStatusHeadersAndBodyAsTheyCame) {
    LoopbackServer server;
    server.server().Get("/ok", [](const httplib::Request& request, httplib::Response& response) {
        // Sending the request's own header back lets one response show that headers travel both
        // ways.
        response.set_header("X-Echo", request.get_header_value("X-Key"));
        response.set_content("hello", "text/plain");
    });
    server.server().Get("/missing", [](const httplib::Request&, httplib::Response& response) {
        response.status = 404;
        response.set_content("gone", "text/plain");
    });
    server.start();
    auto request = get(server.url("/ok"));
    request.headers = {{"X-Key", "value"}};
    auto ok = perform(request);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "hello");
    // The server sets X-Echo and the lookup asks for x-echo, so finding the value shows that the
    // case of a header name does not matter.
    EXPECT_EQ(ok->header("x-echo"), "value");
    EXPECT_EQ(ok->header("content-length"), "5");

    auto missing = perform(get(server.url("/missing")));
    // A 404 still yields a value with its body; the caller has to look at the status.
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "gone");
}

TEST(HttpClient, RefusesWhatCouldChangeTheRequest) {
    struct Case {
        std::string url;
        std::vector<std::pair<std::string, std::string>> headers;
        Error error;
    };
    // The header cases aim at a port without a listener: a request let through would end in
    // Error::Connect, so InvalidRequest shows that the header was refused before connecting. A CR
    // LF inside a value would start a second header line. The value with a zero byte is built with
    // its length, 3, because a plain literal would end at the zero and leave a valid "a".
    const Case cases[] = {
        {"http://127.0.0.1:1/",
         {{"Authorization", "Bearer a\r\nX-Injected: yes"}},
         Error::InvalidRequest},
        {"http://127.0.0.1:1/", {{"X-Key", std::string("a\0b", 3)}}, Error::InvalidRequest},
        {"http://127.0.0.1:1/", {{"Bad Name", "x"}}, Error::InvalidRequest},
        {"file:///etc/passwd", {}, Error::UnsupportedProtocol},
        {"ftp://127.0.0.1/", {}, Error::UnsupportedProtocol},
    };
    for (const auto& c : cases) {
        auto request = get(c.url);
        request.headers = c.headers;
        auto result = perform(request);
        ASSERT_FALSE(result) << c.url;
        EXPECT_EQ(result.error().error, c.error) << c.url << ": " << result.error().message;
    }
}

// Two ways of passing a bound of 1000: a body of 2000 bytes announced by Content-Length, and a
// chunked one whose size shows only as it arrives. The chunked body is then fetched again without
// that bound, to show that it passes whole.
TEST(HttpClient, BoundsTheBodyDeclaredOrStreamed) {
    LoopbackServer server;
    server.server().Get("/declared", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(2000, 'x'), "application/octet-stream");
    });
    server.server().Get("/streamed", [](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("application/octet-stream",
                                              [](size_t offset, httplib::DataSink& sink) {
                                                  // The provider is called again with the offset
                                                  // reached so far: 100 pieces of 1000 bytes, then
                                                  // done() at 100000.
                                                  if (offset >= 100000) {
                                                      sink.done();
                                                      return true;
                                                  }
                                                  std::string piece(1000, 'y');
                                                  return sink.write(piece.data(), piece.size());
                                              });
    });
    server.start();
    for (const char* path : {"/declared", "/streamed"}) {
        auto request = get(server.url(path));
        request.max_body = 1000;
        bool saw_body = false;
        request.on_body = [&](std::string_view) {
            saw_body = true;
            return true;
        };
        auto result = perform(request);
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error().error, Error::TooLarge) << path;
        // Only the declared length can be refused before any of the body is handed over; the
        // streamed body may reach on_body up to the bound, so nothing is asserted for it.
        if (std::string(path) == "/declared") {
            EXPECT_FALSE(saw_body) << "a declared length over the bound is refused first";
        }
    }
    auto whole = get(server.url("/streamed"));
    std::size_t streamed = 0;
    // Starts with a value, so that finding nullopt at the end proves that on_headers ran and was
    // given no length.
    std::optional<std::uint64_t> declared = 7;
    whole.on_headers = [&](long status, std::optional<std::uint64_t> length) {
        EXPECT_EQ(status, 200);
        declared = length;
        return true;
    };
    whole.on_body = [&](std::string_view piece) {
        streamed += piece.size();
        return true;
    };
    auto result = perform(whole);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(streamed, 100000u);
    // Pieces handed to on_body are not gathered in the response as well.
    EXPECT_TRUE(result->body.empty());
    EXPECT_EQ(declared, std::nullopt);
}

TEST(HttpClient, AStalledOrCancelledTransferEndsPromptly) {
    LoopbackServer server;
    std::atomic<bool> release{false};
    server.server().Get("/stall", [&](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("text/plain",
                                              [&](size_t offset, httplib::DataSink& sink) {
                                                  // The first byte goes out at offset 0, so the
                                                  // transfer falls silent in the middle of a body
                                                  // rather than before the headers; the next call, at
                                                  // offset 1, waits for release.
                                                  if (offset == 0)
                                                      return sink.write("a", 1);
                                                  while (!release)
                                                      std::this_thread::sleep_for(10ms);
                                                  sink.done();
                                                  return true;
                                              });
    });
    server.start();
    auto stalled = get(server.url("/stall"));
    stalled.stall_timeout = 300ms;
    auto result = perform(stalled);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error, Error::Stalled);

    std::atomic<bool> cancel{false};
    auto cancelled = get(server.url("/stall"));
    // No stall timeout is set here, so the default has to outlast the 200 ms before the cancel. No
    // data arrives meanwhile, so perform() must ask this callback during silence too.
    cancelled.cancelled = [&] { return cancel.load(); };
    std::thread canceller([&] {
        std::this_thread::sleep_for(200ms);
        cancel = true;
    });
    result = perform(cancelled);
    // Joined before the assertion: a failed ASSERT returns from the test, and destroying a thread
    // still joinable ends the process.
    canceller.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error, Error::Cancelled);
    // A handler waiting in the loop above leaves it only through this store.
    release = true;
}

TEST(HttpClient, RedirectsKeepTheKeyOnTheirOwnHostAndPortOnly) {
    LoopbackServer target;
    LoopbackServer origin;
    std::map<std::string, std::string> seen;
    std::mutex mutex;
    target.server().Get("/land", [&](const httplib::Request& request, httplib::Response& response) {
        // Handlers run on threads of their servers, so the map they share is written under a lock.
        std::lock_guard lock(mutex);
        seen["other-port"] = request.get_header_value("Authorization");
        response.set_content("landed", "text/plain");
    });
    origin.server().Get("/same", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard lock(mutex);
        seen["same-port"] = request.get_header_value("Authorization");
        response.set_content("same", "text/plain");
    });
    origin.server().Get("/away", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect(target.url("/land"));
    });
    origin.server().Get("/here", [&](const httplib::Request&, httplib::Response& response) {
        // A relative target stays on the origin server, while /away names the other server by a
        // full URL.
        response.set_redirect("/same");
    });
    origin.server().Get("/loop", [&](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/loop");
    });
    target.start();
    origin.start();
    for (const char* path : {"/away", "/here"}) {
        auto request = get(origin.url(path));
        request.headers = {{"Authorization", "Bearer secret"}};
        auto result = perform(request);
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->status, 200);
    }
    // A missing entry would read as empty too; the status 200 above, in place of the 302, is what
    // shows that /land was reached.
    EXPECT_EQ(seen["other-port"], "");
    EXPECT_EQ(seen["same-port"], "Bearer secret");

    auto looping = perform(get(origin.url("/loop")));
    ASSERT_FALSE(looping);
    EXPECT_EQ(looping.error().error, Error::TooManyRedirects);

    auto unfollowed = get(origin.url("/away"));
    // With no redirects allowed, the 302 itself is the answer, not TooManyRedirects as for the
    // loop.
    unfollowed.max_redirects = 0;
    auto answer = perform(unfollowed);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 302);
}

TEST(HttpClient, MultipartFromAReaderDeclaresItsLength) {
    LoopbackServer server;
    std::string content_length, transfer_encoding, file_content, name_field;
    server.server().Post("/upload",
                         [&](const httplib::Request& request, httplib::Response& response) {
                             content_length = request.get_header_value("Content-Length");
                             transfer_encoding = request.get_header_value("Transfer-Encoding");
                             file_content = request.get_file_value("zip").content;
                             name_field = request.get_file_value("name").content;
                             response.set_content("{}", "application/json");
                         });
    server.start();
    std::string payload(300000, 'z');
    std::size_t offset = 0;
    Request request = get(server.url("/upload"));
    request.method = "POST";
    MimePart name;
    name.name = "name";
    name.data = "My paper";
    MimePart zip;
    zip.name = "zip";
    zip.file_name = "project.zip";
    zip.content_type = "application/zip";
    // The size given ahead lets the length of the whole form be declared although the data comes
    // from a callback.
    zip.size = payload.size();
    // Each call hands over at most capacity bytes and moves offset on; once the 300000 bytes are
    // used up it returns 0. The payload and offset are held by reference and must outlive
    // perform().
    zip.read = [&](char* buffer, std::size_t capacity) {
        std::size_t count = std::min(capacity, payload.size() - offset);
        std::memcpy(buffer, payload.data() + offset, count);
        offset += count;
        return count;
    };
    request.parts = {name, zip};
    std::uint64_t last_sent = 0;
    request.on_upload_progress = [&](std::uint64_t sent, std::uint64_t) { last_sent = sent; };
    auto result = perform(request);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->status, 200);
    EXPECT_FALSE(content_length.empty());
    EXPECT_EQ(transfer_encoding, "");
    EXPECT_EQ(file_content, payload);
    EXPECT_EQ(name_field, "My paper");
    // Progress counts the whole form, boundaries and part headers included, so it ends at
    // Content-Length and not at 300000.
    EXPECT_EQ(last_sent, std::stoull(content_length));
}

TEST(HttpClient, ConnectionFailuresAreTold) {
    // Nothing listens on port 1 of the loopback address.
    auto request = get("http://127.0.0.1:1/");
    request.connect_timeout = 5s;
    auto result = perform(request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error, Error::Connect) << result.error().message;
}

TEST(HttpClient, EnvironmentProxiesFollowTheUsualVariables) {
    struct Case {
        std::map<std::string, std::string> environment;
        std::string url;
        std::optional<std::string> proxy;
    };
    // A lowercase name wins over its uppercase twin, a blank value counts as unset and falls
    // through to ALL_PROXY, and HTTP_PROXY does not serve https. A NO_PROXY entry covers the host
    // and its subdomains, with or without a leading dot, but not badexample.org, which merely ends
    // in the same letters. In the last case the entry names port 8080 and the URL port 9, yet it
    // matches: the entry's port and the URL's user are left out of the comparison.
    const Case cases[] = {
        {{}, "https://example.org/", std::nullopt},
        {{{"HTTPS_PROXY", "http://upper:1"}}, "https://example.org/", "http://upper:1"},
        {{{"https_proxy", "http://lower:1"}, {"HTTPS_PROXY", "http://upper:1"}},
         "https://example.org/",
         "http://lower:1"},
        {{{"HTTP_PROXY", "http://plain:1"}}, "http://example.org/", "http://plain:1"},
        {{{"HTTP_PROXY", "http://plain:1"}}, "https://example.org/", std::nullopt},
        {{{"ALL_PROXY", "socks5://all:1"}}, "https://example.org/", "socks5://all:1"},
        {{{"https_proxy", "  "}, {"ALL_PROXY", "http://all:1"}},
         "https://example.org/",
         "http://all:1"},
        {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.org"}},
         "https://example.org/x",
         std::nullopt},
        {{{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", ".example.org"}},
         "https://api.example.org/",
         std::nullopt},
        {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.org"}},
         "https://badexample.org/",
         "http://p:1"},
        {{{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://anything/", std::nullopt},
        {{{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "127.0.0.1:8080, localhost"}},
         "http://user@127.0.0.1:9/",
         std::nullopt},
    };
    for (const auto& c : cases) {
        // Variables come from the case's map, so the real environment has no say; nullopt means
        // unset, as distinct from blank.
        auto lookup = [&](const char* name) -> std::optional<std::string> {
            auto found = c.environment.find(name);
            if (found == c.environment.end())
                return std::nullopt;
            return found->second;
        };
        EXPECT_EQ(environment_proxy_for(c.url, lookup), c.proxy) << c.url;
    }
}

TEST(HttpClient, PathSegmentsAreEncodedWhole) {
    // Dots are encoded only when they are the whole segment, where they would be read as steps in
    // the path; "1.2" keeps its dot. A slash is encoded so that the text stays one segment, and
    // text beyond ASCII goes byte by byte.
    const std::pair<std::string, std::string> cases[] = {
        {"abc-DEF_1.2~", "abc-DEF_1.2~"},
        {"a/b", "a%2Fb"},
        {"..", "%2E%2E"},
        {".", "%2E"},
        {"a?b#c", "a%3Fb%23c"},
        {"My paper", "My%20paper"},
        {"\xc3\xa9", "%C3%A9"},
        {"", ""},
    };
    for (const auto& [text, encoded] : cases)
        EXPECT_EQ(encode_path_segment(text), encoded) << text;
}

} // namespace
} // namespace quillora::http

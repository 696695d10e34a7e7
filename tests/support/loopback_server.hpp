#pragma once

#include <httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillora::testing {

// A cpp-httplib server on a free loopback port, served from a thread of its own for one test.
// Its port is bound (and its URL known) from the start; routes are added through server(), and
// only then start() serves them, so that no route is added while the server runs.
class LoopbackServer {
  public:
    LoopbackServer() { m_port = m_server.bind_to_any_port("127.0.0.1"); }
    ~LoopbackServer() {
        m_server.stop();
        if (m_thread.joinable())
            m_thread.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Serves the routes added so far; call it once, after the last route.
    void start() {
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // The socket listens from the bind on; wait only for the accept loop.
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    httplib::Server& server() { return m_server; }
    int port() const { return m_port; }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_port) + path;
    }

  private:
    httplib::Server m_server;
    int m_port = 0;
    std::thread m_thread;
};

// The proxy variables a test unsets so that loopback requests go straight to their server.
inline const std::vector<std::string>& proxy_variables() {
    static const std::vector<std::string> names{"http_proxy",  "HTTP_PROXY", "https_proxy",
                                                "HTTPS_PROXY", "all_proxy",  "ALL_PROXY"};
    return names;
}

// A forward proxy for plain-HTTP requests on loopback: it records every request line it relays
// (absolute URL) with its Proxy-Authorization header, and answers with the origin's response.
class LoopbackProxy {
  public:
    struct Relayed {
        std::string target;
        std::string proxy_authorization;
    };

    LoopbackProxy() {
        m_server.server().set_pre_routing_handler(
            [this](const httplib::Request& request, httplib::Response& response) {
                relay(request, response);
                return httplib::Server::HandlerResponse::Handled;
            });
        m_server.start();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_server.port()); }
    std::vector<Relayed> relayed() const {
        std::lock_guard lock(m_mutex);
        return m_relayed;
    }

  private:
    void relay(const httplib::Request& request, httplib::Response& response) {
        std::string target = request.target;
        {
            std::lock_guard lock(m_mutex);
            m_relayed.push_back({target, request.get_header_value("Proxy-Authorization")});
        }
        // "http://host:port/path" -> origin and path.
        auto scheme_end = target.find("://");
        if (scheme_end == std::string::npos) {
            response.status = 400;
            return;
        }
        auto path_start = target.find('/', scheme_end + 3);
        std::string origin = target.substr(0, path_start);
        std::string path = path_start == std::string::npos ? "/" : target.substr(path_start);
        httplib::Client client(origin);
        auto answer = client.Get(path);
        if (!answer) {
            response.status = 502;
            return;
        }
        response.status = answer->status;
        response.set_content(answer->body, "application/octet-stream");
    }

    LoopbackServer m_server;
    mutable std::mutex m_mutex;
    std::vector<Relayed> m_relayed;
};

} // namespace quillora::testing

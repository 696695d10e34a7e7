#pragma once

#include <httplib.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace quillora::testing {

// A cpp-httplib server on a free loopback port, served from a thread of its own for one test.
// Routes are added through server() before the first request.
class LoopbackServer {
  public:
    LoopbackServer() {
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        // The socket listens from the bind on; wait only for the accept loop.
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~LoopbackServer() {
        m_server.stop();
        m_thread.join();
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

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

} // namespace quillora::testing

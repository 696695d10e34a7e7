#pragma once

#include "core/backend/backend_event.hpp"
#include "core/skills/proxy_settings.hpp"
#include "platform/net/http_client.hpp"
#include "platform/result.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillora {

// Writes "[skills] <line>" to standard error and sends the line to the front end as
// "skills-install-log". Any thread; lines of one thread keep their order.
void skills_log(EventSink& sink, std::string_view line);

// The HTTP settings shared by every request of one skills download: a 20-second connection
// limit, the caller's limit on each whole request, and the explicit proxies chosen when it was
// built. Copyable; thread-safe to read.
class DownloadClient {
  public:
    // A GET request for `url` with these settings and the given user agent.
    [[nodiscard]] http::Request get(std::string url, std::string user_agent) const;

    const ProxySettings& proxies() const { return m_proxies; }

  private:
    friend Result<DownloadClient> download_client_with_proxy(std::uint64_t, EventSink*,
                                                             const EnvironmentReader&,
                                                             const InternetSettingsSource&);
    DownloadClient(ProxySettings proxies, std::chrono::seconds total_timeout)
        : m_proxies(std::move(proxies)), m_total_timeout(total_timeout) {}
    ProxySettings m_proxies;
    std::chrono::seconds m_total_timeout;
};

// Builds the client: proxies from the environment, else from the Internet Settings, each line
// of the choice logged through `sink` (credentials masked; nothing logged without a sink).
// Fails with "Invalid proxy from <source> (<masked url>): <reason>" for a proxy URL the client
// cannot use.
[[nodiscard]] Result<DownloadClient>
download_client_with_proxy(std::uint64_t timeout_seconds, EventSink* sink,
                           const EnvironmentReader& environment,
                           const InternetSettingsSource& settings);

// The same, with the process environment and this desktop's Internet Settings.
[[nodiscard]] Result<DownloadClient> download_client_with_proxy(std::uint64_t timeout_seconds,
                                                                EventSink* sink);

} // namespace quillora

/*
 * Makes the GET requests of a skills download from one set of proxies and one time limit. The
 * proxies are chosen, logged and checked once, while the client is built, so an unusable one fails
 * there and not in the middle of a download. After that, get() only matches each URL against the
 * stored candidates.
 */
#include "core/skills/download_client.hpp"

#include "platform/runtime/diagnostics.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace quillora {

void skills_log(EventSink& sink, std::string_view line) {
    write_diagnostic(fmt::format("[skills] {}", line));
    sink.emit(events::SkillsLog{std::string(line)});
}

namespace {

bool covers(ProxyScope scope, std::string_view url) {
    auto colon = url.find(':');
    std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
    for (auto& c : scheme)
        c = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    switch (scope) {
    case ProxyScope::All:
        return true;
    case ProxyScope::Http:
        return scheme == "http";
    case ProxyScope::Https:
        return scheme == "https";
    }
    return false;
}

} // namespace

http::Request DownloadClient::get(std::string url, std::string user_agent) const {
    http::Request request;
    request.url = std::move(url);
    request.headers.emplace_back("User-Agent", std::move(user_agent));
    request.connect_timeout = std::chrono::seconds(20);
    request.total_timeout = m_total_timeout;
    // Without candidates the choice is left to the environment. With candidates, a URL that none
    // of them covers goes out directly: if the only one is for http, an https request uses no
    // proxy.
    if (m_proxies.candidates.empty()) {
        request.proxy.mode = http::ProxyChoice::Mode::Environment;
        return request;
    }
    request.proxy.mode = http::ProxyChoice::Mode::Direct;
    // The first covering candidate wins, so their order is their priority. The test reads
    // request.url because `url` has been moved from.
    for (const auto& candidate : m_proxies.candidates) {
        if (!covers(candidate.scope, request.url))
            continue;
        request.proxy.mode = http::ProxyChoice::Mode::Explicit;
        request.proxy.url = candidate.url;
        request.proxy.no_proxy = m_proxies.bypass.value_or("");
        break;
    }
    return request;
}

Result<DownloadClient> download_client_with_proxy(std::uint64_t timeout_seconds, EventSink* sink,
                                                  const EnvironmentReader& environment,
                                                  const InternetSettingsSource& settings) {
    auto proxies = choose_proxies(environment, settings);
    // Logged before the check below, so a proxy that gets refused still shows up in the log.
    if (sink) {
        if (proxies.candidates.empty())
            skills_log(*sink, "Using system proxy settings when available");
        for (const auto& candidate : proxies.candidates)
            skills_log(*sink, fmt::format("Using proxy from {}: {}", candidate.source,
                                          mask_proxy_url(candidate.url)));
    }
    // One bad candidate fails the whole client, even if its scope would never match a requested
    // URL.
    for (const auto& candidate : proxies.candidates) {
        if (auto problem = proxy_url_problem(candidate.url))
            return failure(fmt::format("Invalid proxy from {} ({}): {}", candidate.source,
                                       mask_proxy_url(candidate.url), *problem));
    }
    return DownloadClient(std::move(proxies), std::chrono::seconds(timeout_seconds));
}

Result<DownloadClient> download_client_with_proxy(std::uint64_t timeout_seconds, EventSink* sink) {
    // Kept in a local so that the reference passed on stays valid for the whole call.
    auto settings = user_internet_settings();
    return download_client_with_proxy(timeout_seconds, sink, process_environment(), *settings);
}

} // namespace quillora

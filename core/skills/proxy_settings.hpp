#pragma once

#include "platform/net/internet_settings.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillora {

// Which requests an explicit proxy serves, by the scheme of the requested URL.
enum class ProxyScope { All, Http, Https };

struct ProxyCandidate {
    std::string url;    // always holds "://"
    std::string source; // the label in the log: "HTTPS_PROXY", "Windows system proxy (http)", ...
    ProxyScope scope;
};

// The explicit proxies of a download client, in the order they are tried, and the hosts that go
// direct (NO_PROXY syntax).
struct ProxySettings {
    std::vector<ProxyCandidate> candidates;
    std::optional<std::string> bypass;
};

// Reads one environment variable; none when it is unset.
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
[[nodiscard]] EnvironmentReader process_environment();

// The first of the two names whose value is set, valid UTF-8 and not blank, with that value
// trimmed.
[[nodiscard]] std::optional<std::pair<std::string, std::string>>
first_env_value(const EnvironmentReader& environment, const char* first, const char* second);

// The trimmed value; "<default scheme>://" put in front when it holds no "://"; none when blank.
[[nodiscard]] std::optional<std::string> normalize_proxy_url(std::string_view value,
                                                             std::string_view default_scheme);

// The URL for the log, as a browser writes it, with the user name and the password (also one
// without a user name) replaced by "***"; "<invalid proxy URL>" when it does not parse.
[[nodiscard]] std::string mask_proxy_url(std::string_view url);

// One entry of a Windows proxy override list as a NO_PROXY entry: "<local>" gives the loopback
// names, "*.example.com" gives ".example.com", other wildcards give none.
[[nodiscard]] std::optional<std::string> map_proxy_override_entry(std::string_view entry);

// The candidates of a Windows "ProxyServer" value: one for every protocol (or one for all).
[[nodiscard]] std::vector<ProxyCandidate> parse_proxy_server(std::string_view value);

// The bypass list of a Windows "ProxyOverride" value; none when nothing remains.
[[nodiscard]] std::optional<std::string> parse_proxy_override(std::string_view value);

// The proxies of the environment (HTTPS_PROXY, HTTP_PROXY, ALL_PROXY in both cases, NO_PROXY),
// else of the Internet Settings, read afresh.
[[nodiscard]] ProxySettings choose_proxies(const EnvironmentReader& environment,
                                           const InternetSettingsSource& settings);

// Why a download client would refuse the candidate's URL; none when it takes it.
[[nodiscard]] std::optional<std::string> proxy_url_problem(std::string_view url);

} // namespace quillora

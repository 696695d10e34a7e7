/*
 * Works out which explicit proxies a download may use, asking the environment first and the
 * Windows Internet Settings only when the environment yields no candidate. choose_proxies runs the
 * whole path: variables are read through the given reader, values pass through
 * normalize_proxy_url, and the system's own list formats go through parse_proxy_server and
 * parse_proxy_override. Nothing is cached between calls; the result travels in the returned values
 * alone. Choosing does not test whether a candidate is usable: proxy_url_problem judges a finished
 * URL, and mask_proxy_url prepares one for the log.
 */
#include "core/skills/proxy_settings.hpp"

#include "platform/text/lossy_utf8.hpp"
#include "platform/text/trim.hpp"
#include "platform/text/web_url.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace quillora {

EnvironmentReader process_environment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        if (!value)
            return std::nullopt;
        // Copied at once, because the storage getenv points to may change when the environment is
        // modified later.
        return std::string(value);
    };
}

std::optional<std::pair<std::string, std::string>>
first_env_value(const EnvironmentReader& environment, const char* first, const char* second) {
    // The order is the precedence: a first name that is unset, blank or not UTF-8 gives way to the
    // second. The winning name is returned too, and choose_proxies uses it as the candidate's
    // label.
    for (const char* name : {first, second}) {
        auto value = environment(name);
        if (!value || !is_valid_utf8(*value))
            continue;
        auto trimmed = trim_ascii_space(*value);
        if (!trimmed.empty())
            return std::pair{std::string(name), std::string(trimmed)};
    }
    return std::nullopt;
}

std::optional<std::string> normalize_proxy_url(std::string_view value,
                                               std::string_view default_scheme) {
    auto trimmed = trim_ascii_space(value);
    if (trimmed.empty())
        return std::nullopt;
    if (trimmed.find("://") != std::string_view::npos)
        return std::string(trimmed);
    return std::string(default_scheme) + "://" + std::string(trimmed);
}

std::string mask_proxy_url(std::string_view url) {
    auto parsed = parse_web_url(url);
    // A fixed text is returned because echoing an unparsable value could put its password in the
    // log.
    if (!parsed)
        return "<invalid proxy URL>";
    // A password is masked also without a user name: it must never reach a log.
    if (!parsed->username.empty())
        parsed->username = "***";
    if (parsed->password)
        parsed->password = "***";
    return parsed->serialize();
}

namespace {

bool equals_ignoring_ascii_case(std::string_view left, std::string_view right) {
    return std::ranges::equal(left, right, [](char a, char b) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(a) == lower(b);
    });
}

struct ServerKey {
    std::string_view key;
    std::string_view default_scheme;
    ProxyScope scope;
};

constexpr std::array<ServerKey, 5> k_server_keys = {{
    {"http", "http", ProxyScope::Http},
    {"https", "http", ProxyScope::Https},
    {"socks", "socks5", ProxyScope::All},
    {"socks5", "socks5", ProxyScope::All},
    {"socks4", "socks4", ProxyScope::All},
}};

// Empty parts are kept: "a;;b" gives "a", "" and "b", and an empty text gives one empty part, so
// callers skip blanks themselves. The parts are views into `text` and must not outlive its
// storage.
std::vector<std::string_view> split_any(std::string_view text, std::string_view separators) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto at = text.find_first_of(separators);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

} // namespace

std::optional<std::string> map_proxy_override_entry(std::string_view entry) {
    auto trimmed = trim_ascii_space(entry);
    if (trimmed.empty())
        return std::nullopt;
    if (equals_ignoring_ascii_case(trimmed, "<local>"))
        return "localhost,127.0.0.1,::1";
    // Tested before the wildcard rules below, which would otherwise drop a lone "*".
    if (trimmed == "*")
        return "*";
    if (trimmed.find('*') == std::string_view::npos)
        return std::string(trimmed);
    if (trimmed.starts_with("*.")) {
        auto domain = trimmed.substr(2);
        // Leaves exactly one leading dot: "*..example.com" also gives ".example.com".
        while (domain.starts_with('.'))
            domain.remove_prefix(1);
        // Appended, not `"." + text`, which GCC 12 at -O3 takes for overlapping copies.
        std::string suffix = ".";
        suffix += domain;
        return suffix;
    }
    return std::nullopt;
}

std::vector<ProxyCandidate> parse_proxy_server(std::string_view value) {
    std::vector<ProxyCandidate> candidates;
    auto trimmed = trim_ascii_space(value);
    if (trimmed.empty())
        return candidates;
    // An "=" anywhere selects the per-protocol form: "http=a:80;https=b:81" gives two candidates
    // in the order written, while "a:80" gives one for all requests.
    if (trimmed.find('=') == std::string_view::npos) {
        if (auto url = normalize_proxy_url(trimmed, "http"))
            candidates.push_back({std::move(*url), "Windows system proxy", ProxyScope::All});
        return candidates;
    }
    for (auto part : split_any(trimmed, ";")) {
        auto equals = part.find('=');
        if (equals == std::string_view::npos)
            continue;
        auto key = trim_ascii_space(part.substr(0, equals));
        if (key.empty())
            continue;
        auto known = std::ranges::find_if(k_server_keys, [&](const ServerKey& server_key) {
            return equals_ignoring_ascii_case(key, server_key.key);
        });
        if (known == k_server_keys.end())
            continue;
        // Only the first "=" splits the part, so later ones stay in the URL. A blank value, as in
        // "http=", yields no candidate.
        auto url = normalize_proxy_url(part.substr(equals + 1), known->default_scheme);
        if (!url)
            continue;
        candidates.push_back(
            {std::move(*url), "Windows system proxy (" + std::string(key) + ")", known->scope});
    }
    return candidates;
}

std::optional<std::string> parse_proxy_override(std::string_view value) {
    std::string joined;
    for (auto piece : split_any(value, ";,")) {
        auto mapped = map_proxy_override_entry(piece);
        if (!mapped)
            continue;
        if (!joined.empty())
            joined += ",";
        joined += *mapped;
    }
    if (joined.empty())
        return std::nullopt;
    return joined;
}

ProxySettings choose_proxies(const EnvironmentReader& environment,
                             const InternetSettingsSource& settings) {
    ProxySettings chosen;
    auto add = [&](const char* upper, const char* lower, ProxyScope scope) {
        auto found = first_env_value(environment, upper, lower);
        if (!found)
            return;
        if (auto url = normalize_proxy_url(found->second, "http"))
            chosen.candidates.push_back({std::move(*url), found->first, scope});
    };
    // The order of these calls is the order in which the candidates are tried.
    add("HTTPS_PROXY", "https_proxy", ProxyScope::Https);
    add("HTTP_PROXY", "http_proxy", ProxyScope::Http);
    add("ALL_PROXY", "all_proxy", ProxyScope::All);
    auto has = [&](ProxyScope scope) {
        return std::ranges::any_of(chosen.candidates,
                                   [&](const ProxyCandidate& c) { return c.scope == scope; });
    };
    // With HTTP_PROXY alone, https requests would have no candidate, so its URL is also listed for
    // them, in front. ALL_PROXY already covers https and rules this out.
    if (has(ProxyScope::Http) && !has(ProxyScope::Https) && !has(ProxyScope::All)) {
        // Taken as a copy, since the insertion below moves the vector's elements.
        auto http = *std::ranges::find_if(
            chosen.candidates, [](const ProxyCandidate& c) { return c.scope == ProxyScope::Http; });
        chosen.candidates.insert(chosen.candidates.begin(),
                                 {http.url, http.source + " (HTTPS fallback)", ProxyScope::Https});
    }
    // Unlike the proxy variables, NO_PROXY counts as soon as it is set, even when blank, and then
    // hides no_proxy.
    if (auto no_proxy = environment("NO_PROXY"))
        chosen.bypass = *no_proxy;
    else if (auto lower_no_proxy = environment("no_proxy"))
        chosen.bypass = *lower_no_proxy;

    // One candidate from the environment is enough to leave the system settings unread.
    if (!chosen.candidates.empty())
        return chosen;
    auto enabled = settings.number("ProxyEnable");
    if (!enabled || *enabled == 0)
        return chosen;
    auto server = settings.text("ProxyServer");
    if (!server)
        return chosen;
    chosen.candidates = parse_proxy_server(*server);
    if (chosen.candidates.empty())
        return chosen;
    auto override_list = settings.text("ProxyOverride");
    // The bypass list follows the source of the candidates: once the system's proxies are used,
    // its list replaces whatever NO_PROXY gave, even with none.
    chosen.bypass = override_list ? parse_proxy_override(*override_list) : std::nullopt;
    return chosen;
}

std::optional<std::string> proxy_url_problem(std::string_view url) {
    auto parsed = parse_web_url(url);
    if (!parsed || !parsed->host || parsed->host->empty())
        return "proxy URL is not a valid absolute URL";
    // Wider than the defaults in k_server_keys, because a value that brings its own scheme keeps
    // it and is judged only here.
    static constexpr std::array<std::string_view, 6> k_schemes = {"http",    "https",  "socks4",
                                                                  "socks4a", "socks5", "socks5h"};
    if (std::ranges::find(k_schemes, parsed->scheme) == k_schemes.end())
        return "unsupported proxy scheme \"" + parsed->scheme + "\"";
    return std::nullopt;
}

} // namespace quillora

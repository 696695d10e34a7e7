#include "core/skills/download_client.hpp"
#include "core/skills/proxy_settings.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <map>

namespace quillora {
namespace {

using Environment = std::map<std::string, std::string>;

EnvironmentReader reader(const Environment& environment) {
    return [environment](const char* name) -> std::optional<std::string> {
        auto found = environment.find(name);
        if (found == environment.end())
            return std::nullopt;
        return found->second;
    };
}

// A stand-in for the Windows Internet Settings.
class FakeSettings final : public InternetSettingsSource {
  public:
    std::optional<std::uint32_t> enable;
    std::map<std::string, std::string> texts;
    std::optional<std::uint32_t> number(std::string_view name) const override {
        return name == "ProxyEnable" ? enable : std::nullopt;
    }
    std::optional<std::string> text(std::string_view name) const override {
        auto found = texts.find(std::string(name));
        if (found == texts.end())
            return std::nullopt;
        return found->second;
    }
};

std::string describe(const ProxySettings& settings) {
    std::string text;
    for (const auto& candidate : settings.candidates) {
        const char* scope = candidate.scope == ProxyScope::All    ? "all"
                            : candidate.scope == ProxyScope::Http ? "http"
                                                                  : "https";
        text += std::string(scope) + " " + candidate.url + " [" + candidate.source + "]; ";
    }
    text += "bypass=" + settings.bypass.value_or("<none>");
    return text;
}

// Expected strings are what a browser's URL parser (WHATWG URL) gives after setting the user
// name and password to "***".
TEST(ProxySettings, MasksCredentialsLikeABrowser) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://user:pass@proxy.local:8080", "http://***:***@proxy.local:8080/"},
        {"http://user@proxy.local:8080", "http://***@proxy.local:8080/"},
        {"http://:secret@proxy.local:3128", "http://:***@proxy.local:3128/"},
        {"http://proxy.local:8080", "http://proxy.local:8080/"},
        {"HTTP://User:P%40ss@Proxy.Example.COM:80/", "http://***:***@proxy.example.com/"},
        {"https://u:p@proxy:443/path?q=1#f", "https://***:***@proxy/path?q=1#f"},
        {"socks5://user:pass@Proxy.Local:1080", "socks5://***:***@Proxy.Local:1080"},
        {"socks5://proxy:1080", "socks5://proxy:1080"},
        {"socks5h://:pw@host:1080", "socks5h://:***@host:1080"},
        {"http://us er:pa ss@proxy:8080", "http://***:***@proxy:8080/"},
        {"http://a@b@proxy:8080", "http://***@proxy:8080/"},
        {"http://127.1:8080", "http://127.0.0.1:8080/"},
        {"http://[::1]:3128", "http://[::1]:3128/"},
        {"http://[2001:db8:0:0:0:0:0:1]:3128", "http://[2001:db8::1]:3128/"},
        {"http://0x7f.0.0.1", "http://127.0.0.1/"},
        {"http://proxy:99999", "<invalid proxy URL>"},
        {"http://", "<invalid proxy URL>"},
        {"not a url", "<invalid proxy URL>"},
        {"://host", "<invalid proxy URL>"},
        {"http://exa mple.com", "<invalid proxy URL>"},
        {"http:\\\\user:pw@proxy\\x", "http://***:***@proxy/x"},
        {"  http://proxy:8080  ", "http://proxy:8080/"},
        {"http://proxy:8080/a/./b/../c", "http://proxy:8080/a/c"},
        {"socks4://u:p@Host:1080/", "socks4://***:***@Host:1080/"},
        {"http://user:@proxy:8080", "http://***@proxy:8080/"},
        {"http://@proxy:8080", "http://proxy:8080/"},
        {"http://\xc3\xbc:\xc3\xb6@proxy:8080", "http://***:***@proxy:8080/"},
    };
    for (const auto& [url, masked] : cases)
        EXPECT_EQ(mask_proxy_url(url), masked) << url;
}

TEST(ProxySettings, NormalizesAndMapsEntries) {
    EXPECT_EQ(normalize_proxy_url("  proxy:8080 ", "http").value_or(""), "http://proxy:8080");
    EXPECT_EQ(normalize_proxy_url("socks5://p:1", "http").value_or(""), "socks5://p:1");
    EXPECT_EQ(normalize_proxy_url("p:1", "socks5").value_or(""), "socks5://p:1");
    EXPECT_FALSE(normalize_proxy_url("  ", "http"));

    const std::vector<std::pair<std::string, std::optional<std::string>>> entries = {
        {" <LOCAL> ", "localhost,127.0.0.1,::1"},
        {"*", "*"},
        {"intranet.example", "intranet.example"},
        {"*.corp.example", ".corp.example"},
        {"*..corp.example", ".corp.example"},
        {"10.*", std::nullopt},
        {"*corp", std::nullopt},
        {"  ", std::nullopt},
    };
    for (const auto& [entry, mapped] : entries)
        EXPECT_EQ(map_proxy_override_entry(entry), mapped) << entry;
}

TEST(ProxySettings, ChoosesProxiesFromTheEnvironment) {
    FakeSettings registry;
    registry.enable = 1;
    registry.texts["ProxyServer"] = "registry:1";
    const std::vector<std::pair<Environment, std::string>> cases = {
        {{{"HTTPS_PROXY", "  "}, {"https_proxy", "p:1"}},
         "https http://p:1 [https_proxy]; bypass=<none>"},
        {{{"HTTP_PROXY", "h:3128"}},
         "https http://h:3128 [HTTP_PROXY (HTTPS fallback)]; http http://h:3128 [HTTP_PROXY]; "
         "bypass=<none>"},
        {{{"HTTP_PROXY", "h:1"}, {"ALL_PROXY", "a:2"}},
         "http http://h:1 [HTTP_PROXY]; all http://a:2 [ALL_PROXY]; bypass=<none>"},
        {{{"HTTPS_PROXY", "socks5://s:1080"}},
         "https socks5://s:1080 [HTTPS_PROXY]; bypass=<none>"},
        {{{"http_proxy", "h:1"}, {"https_proxy", "\xff"}, {"no_proxy", "127.0.0.1"}},
         "https http://h:1 [http_proxy (HTTPS fallback)]; http http://h:1 [http_proxy]; "
         "bypass=127.0.0.1"},
        {{{"all_proxy", "a:1"}, {"NO_PROXY", "x"}, {"no_proxy", "y"}},
         "all http://a:1 [all_proxy]; bypass=x"},
    };
    for (const auto& [environment, expected] : cases)
        EXPECT_EQ(describe(choose_proxies(reader(environment), registry)), expected);
}

TEST(ProxySettings, FallsBackToTheInternetSettings) {
    struct Case {
        std::optional<std::uint32_t> enable;
        std::map<std::string, std::string> texts;
        Environment environment;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {1,
         {{"ProxyServer", "http=h:80;https=s:443;ftp=f:21"}},
         {},
         "http http://h:80 [Windows system proxy (http)]; https http://s:443 [Windows system proxy "
         "(https)]; bypass=<none>"},
        {1,
         {{"ProxyServer", "SOCKS=s:1080"}},
         {},
         "all socks5://s:1080 [Windows system proxy (SOCKS)]; bypass=<none>"},
        {1,
         {{"ProxyServer", " p:8080 "}},
         {},
         "all http://p:8080 [Windows system proxy]; bypass=<none>"},
        {0, {{"ProxyServer", "p:8080"}}, {}, "bypass=<none>"},
        {std::nullopt, {{"ProxyServer", "p:8080"}}, {}, "bypass=<none>"},
        {1, {{"ProxyServer", "  "}}, {{"NO_PROXY", "keep"}}, "bypass=keep"},
        {1,
         {{"ProxyServer", "p:1"}, {"ProxyOverride", "<local>;*.corp.example,10.*"}},
         {{"NO_PROXY", "dropped"}},
         "all http://p:1 [Windows system proxy]; bypass=localhost,127.0.0.1,::1,.corp.example"},
        {1,
         {{"ProxyServer", "p:1"}},
         {{"NO_PROXY", "dropped"}},
         "all http://p:1 [Windows system proxy]; bypass=<none>"},
        {1,
         {{"ProxyServer", "p:1"}, {"ProxyOverride", "10.*"}},
         {},
         "all http://p:1 [Windows system proxy]; bypass=<none>"},
        {1,
         {{"ProxyServer", "=x;http=;  =y;socks4=s:1"}},
         {},
         "all socks4://s:1 [Windows system proxy (socks4)]; bypass=<none>"},
        {1,
         {{"ProxyServer", "r:1"}},
         {{"HTTPS_PROXY", "e:1"}},
         "https http://e:1 [HTTPS_PROXY]; bypass=<none>"},
    };
    for (const auto& c : cases) {
        FakeSettings settings;
        settings.enable = c.enable;
        settings.texts = c.texts;
        EXPECT_EQ(describe(choose_proxies(reader(c.environment), settings)), c.expected);
    }
}

TEST(ProxySettings, ClientLogsItsChoiceMaskedAndRefusesBadProxies) {
    FakeSettings none;
    testing::RecordingSink sink;
    auto client = download_client_with_proxy(
        240, &sink, reader({{"HTTP_PROXY", "http://user:secret@proxy:3128"}}), none);
    ASSERT_TRUE(client) << client.error();
    auto lines = sink.events();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(std::get<events::SkillsLog>(lines[0]).line,
              "Using proxy from HTTP_PROXY (HTTPS fallback): http://***:***@proxy:3128/");
    EXPECT_EQ(std::get<events::SkillsLog>(lines[1]).line,
              "Using proxy from HTTP_PROXY: http://***:***@proxy:3128/");
    auto request = client->get("https://example.test/x", "agent");
    EXPECT_EQ(request.proxy.mode, http::ProxyChoice::Mode::Explicit);
    EXPECT_EQ(request.proxy.url, "http://user:secret@proxy:3128");
    EXPECT_EQ(request.connect_timeout, std::chrono::seconds(20));
    EXPECT_EQ(request.total_timeout, std::chrono::seconds(240));

    testing::RecordingSink quiet;
    auto direct = download_client_with_proxy(45, &quiet, reader({}), none);
    ASSERT_TRUE(direct);
    ASSERT_EQ(quiet.events().size(), 1u);
    EXPECT_EQ(std::get<events::SkillsLog>(quiet.events()[0]).line,
              "Using system proxy settings when available");

    testing::RecordingSink bad;
    auto refused =
        download_client_with_proxy(45, &bad, reader({{"HTTPS_PROXY", "ftp://:pw@proxy:21"}}), none);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Invalid proxy from HTTPS_PROXY (ftp://:***@proxy/): "))
        << refused.error();
    EXPECT_EQ(refused.error().find("pw"), std::string::npos);
    auto unparsable =
        download_client_with_proxy(45, nullptr, reader({{"ALL_PROXY", "http://a b"}}), none);
    ASSERT_FALSE(unparsable);
    EXPECT_TRUE(
        unparsable.error().starts_with("Invalid proxy from ALL_PROXY (<invalid proxy URL>): "));

    // Only https requests are served by an https-only proxy; others go direct.
    auto https_only = download_client_with_proxy(
        45, nullptr, reader({{"HTTPS_PROXY", "p:1"}, {"NO_PROXY", "a"}}), none);
    ASSERT_TRUE(https_only);
    EXPECT_EQ(https_only->get("http://x/", "a").proxy.mode, http::ProxyChoice::Mode::Direct);
    EXPECT_EQ(https_only->get("https://x/", "a").proxy.no_proxy, "a");
}

} // namespace
} // namespace quillora

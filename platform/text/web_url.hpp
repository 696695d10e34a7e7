#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// An absolute URL parsed and serialised the way web browsers do (the WHATWG URL standard), for
// the schemes a proxy setting holds: the special schemes http, https, ws, wss and ftp, and
// others with an authority (socks5://...). Internationalised host names and "file" URLs are
// refused rather than guessed.
struct WebUrl {
    std::string scheme;   // lower case
    std::string username; // percent-encoded
    std::optional<std::string> password;
    std::optional<std::string> host; // serialised; none for a URL without authority
    std::optional<std::uint16_t> port;
    std::string path; // serialised
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    bool is_special() const;
    std::string serialize() const;
};

// Parses `text` as an absolute URL; none when a browser would refuse it.
[[nodiscard]] std::optional<WebUrl> parse_web_url(std::string_view text);

} // namespace quillora

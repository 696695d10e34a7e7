/*
 * Downloads the uv installer script and leaves it in a new folder for the caller to run. The
 * address is checked before the request, and the one that finally answered is checked again. The
 * body stays in memory until the status, that address and any given digest have passed, so a
 * refused script is not written to disk. Once the folder's creation has been tried, a failure
 * removes the folder before returning.
 */
#include "core/environment/uv_installer_fetch.hpp"

#include "platform/fs/atomic_write.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/hash.hpp"
#include "platform/net/http_client.hpp"
#include "platform/uuid.hpp"

#include <algorithm>
#include <cctype>

namespace quillora {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The host of an absolute URL, without user information, port and brackets' content changed.
std::string url_host(std::string_view url) {
    auto start = url.find("://");
    if (start == std::string_view::npos)
        return {};
    std::string_view rest = url.substr(start + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos)
        rest.remove_prefix(at + 1);
    // A bracketed IPv6 host holds colons itself, so it ends at "]" and not at the first ":".
    // Without a "]", npos + 1 wraps to 0 and the host comes out empty, which is no loopback host.
    if (rest.starts_with('['))
        return std::string(rest.substr(0, rest.find(']') + 1));
    return std::string(rest.substr(0, rest.find(':')));
}

bool is_loopback_host(const std::string& host) {
    if (host == "localhost" || host == "[::1]")
        return true;
    if (!host.starts_with("127."))
        return false;
    // After the prefix only digits and dots may follow, three dots in all: "127.1" is refused by
    // its count and "127.0.0.1.test" by its letters.
    int dots = 0;
    for (char c : host) {
        if (c == '.')
            ++dots;
        else if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    return dots == 3;
}

} // namespace

Status check_installer_address(std::string_view url) {
    // Text without a ":" is taken whole as the scheme and so refused as unsupported.
    std::string scheme = lower(std::string(url.substr(0, url.find(':'))));
    if (scheme == "https")
        return {};
    if (scheme != "http")
        return failure("unsupported protocol");
    if (!is_loopback_host(lower(url_host(url))))
        return failure("plain http is accepted only for loopback addresses");
    return {};
}

Result<FetchedInstaller> fetch_uv_installer(const UvInstallerSource& source,
                                            const std::filesystem::path& temp_folder,
                                            const ShutdownCheck& shutdown) {
    TRY(check_installer_address(source.url));
    http::Request request;
    request.url = source.url;
    request.connect_timeout = std::chrono::seconds(20);
    request.total_timeout = std::chrono::seconds(60);
    request.max_body = std::uint64_t(1) << 20;
    // Redirects stay on https, or on loopback http.
    request.max_redirects = 10;
    request.cancelled = shutdown.callback();
    auto response = http::perform(request);
    if (!response) {
        // A cancelled request is reported with the shutdown's own text, not the client's message.
        if (response.error().error == http::Error::Cancelled)
            return failure(k_shutting_down);
        return failure(response.error().message);
    }
    if (response->status < 200 || response->status > 299)
        return failure("the installer's address answered " + std::to_string(response->status));
    TRY(check_installer_address(response->effective_url));
    if (!source.sha256.empty() && sha256_hex(response->body) != lower(source.sha256))
        return failure("the installer's SHA-256 digest does not match");

    FetchedInstaller fetched;
    fetched.folder = temp_folder / ("uv-installer-" + new_uuid_v4());
    std::error_code error;
    // The rights are narrowed while the folder is still empty, before the script is written into
    // it.
    std::filesystem::create_directories(fetched.folder, error);
    if (!error)
        std::filesystem::permissions(fetched.folder, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, error);
    if (error) {
        (void)remove_tree(fetched.folder);
        return failure("cannot create " + fetched.folder.string() + ": " + error.message());
    }
    fetched.script = fetched.folder / "uv-installer.sh";
    if (auto written = write_file_atomic(fetched.script, response->body); !written) {
        (void)remove_tree(fetched.folder);
        return failure("cannot write " + fetched.script.string() + ": " + written.error());
    }
    return fetched;
}

} // namespace quillora

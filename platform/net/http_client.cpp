/*
 * Performs one blocking HTTP request over libcurl and returns either the response or a classified
 * failure. `perform` checks the headers, configures an easy handle and drives it through a multi
 * handle, while libcurl calls back into the functions here with header lines, body pieces and
 * upload progress. These callbacks and the loop share one `Transfer`: a side that wants to stop
 * records the reason in `abort`, which takes precedence over libcurl's own result. The proxy and
 * URL helpers decide beforehand which proxy, if any, the request goes through.
 */
#include "platform/net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace quillora::http {

namespace {

using Clock = std::chrono::steady_clock;

void initialise_curl_once() {
    // `curl_global_init` has to finish before other libcurl use; `call_once` makes concurrent
    // first requests wait for it.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view text) {
    std::string result(text);
    // `std::tolower` is undefined for negative values, hence the cast through `unsigned char`.
    for (char& c : result)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

std::string trim(std::string_view text) {
    // CR and LF count as space so that the line "\r\n" trims to nothing, which is how
    // `on_header_line` recognises the end of a header block.
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    return std::string(text);
}

bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // As a signed char, a byte from 0x80 up would be negative and pass for a control
        // character; unsigned, UTF-8 text in a value is accepted. Tab is allowed too, while CR and
        // LF are not, since they would start a new header line.
        auto byte = static_cast<unsigned char>(c);
        return (byte < 0x20 && byte != '\t') || byte == 0x7f;
    });
}

bool valid_header_name(std::string_view name) {
    if (name.empty())
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte < 0x7f && c != ':';
    });
}

// What ended a transfer from our side, as opposed to libcurl's own errors.
enum class Abort { None, Cancelled, Stalled, TooLarge, Sink };

// The state of one request, reached by the callbacks through a raw pointer, so it must stay at its
// address until the transfer ends. The `pending_` members collect the block being received; they
// are copied to `response` when that block proves to be the final one.
struct Transfer {
    const Request& request;
    Response response;
    std::map<std::string, std::string> pending_headers;
    std::vector<std::pair<std::string, std::string>> pending_header_list;
    bool headers_done = false;
    std::uint64_t received = 0;
    // Set at construction, so the time spent resolving, connecting and waiting for the first byte
    // counts towards the stall timeout.
    Clock::time_point last_activity = Clock::now();
    curl_off_t last_upload = 0;
    Abort abort = Abort::None;
    CURL* handle = nullptr;

    void touch() { last_activity = Clock::now(); }
};

// Decides, at the blank line ending a header block, whether this block belongs to the response
// that will be returned (not an interim 1xx, not a redirect that libcurl follows).
bool is_final_block(const Transfer& transfer, long status) {
    if (status >= 100 && status < 200)
        return false;
    // With `max_redirects` 5, a 302 that has a Location is an intermediate step; with 0, or
    // without a Location, nothing is followed and the same 302 is the response itself.
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    return !(redirect && transfer.request.max_redirects > 0 &&
             transfer.pending_headers.contains("location"));
}

// A missing, empty or non-numeric length gives no value; the body is then limited only by the
// count in `on_body_piece`.
std::optional<std::uint64_t> parse_length(const std::map<std::string, std::string>& headers) {
    auto found = headers.find("content-length");
    if (found == headers.end() || found->second.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : found->second) {
        if (c < '0' || c > '9')
            return std::nullopt;
        // Checked before multiplying: up to this limit, `value * 10 + 9` still fits in 64 bits. A
        // longer number saturates to the maximum instead of wrapping round to a small length that
        // would pass the size check.
        if (value > (UINT64_MAX - 9) / 10)
            return UINT64_MAX;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

size_t on_header_line(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    transfer.touch();
    std::string_view line(data, length);
    // A status line opens a new block, so the headers of an interim reply or a followed redirect
    // are dropped here.
    if (line.starts_with("HTTP/")) {
        transfer.pending_headers.clear();
        transfer.pending_header_list.clear();
        return length;
    }
    auto text = trim(line);
    if (!text.empty()) {
        auto colon = text.find(':');
        if (colon != std::string::npos) {
            auto name = lower(trim(text.substr(0, colon)));
            auto value = trim(text.substr(colon + 1));
            // The map keeps the last value of a repeated name, while the list keeps each line in
            // order, as several Set-Cookie lines need. The map has to be filled first, because the
            // next line moves both strings away.
            transfer.pending_headers[name] = value;
            transfer.pending_header_list.emplace_back(std::move(name), std::move(value));
        }
        return length;
    }
    long status = 0;
    curl_easy_getinfo(transfer.handle, CURLINFO_RESPONSE_CODE, &status);
    // `headers_done` keeps the receiver's hooks from running a second time when trailers after the
    // body end in a blank line of their own.
    if (transfer.headers_done || !is_final_block(transfer, status))
        return length;
    // The response is filled in before the hooks run, because `on_head` is given it.
    transfer.headers_done = true;
    transfer.response.status = status;
    transfer.response.headers = transfer.pending_headers;
    transfer.response.header_list = transfer.pending_header_list;
    // The head is handed over first, also when the body it declares is too large, so that the
    // receiver knows what the server answered.
    if (transfer.request.on_head && !transfer.request.on_head(transfer.response)) {
        transfer.abort = Abort::Sink;
        return 0;
    }
    auto declared = parse_length(transfer.response.headers);
    if (declared && *declared > transfer.request.max_body) {
        transfer.abort = Abort::TooLarge;
        return 0;
    }
    // Reached only when the declared length is absent or within `max_body`, so this receiver can
    // prepare for the body without checking that limit itself.
    if (transfer.request.on_headers && !transfer.request.on_headers(status, declared)) {
        transfer.abort = Abort::Sink;
        return 0;
    }
    return length;
}

size_t on_body_piece(char* data, size_t size, size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    transfer.touch();
    // Counts what really arrives, for bodies that declare no length. The piece that crosses the
    // limit is dropped whole: with `max_body` 10 and 8 bytes received, a piece of 4 ends the
    // transfer and none of it is delivered.
    if (transfer.received + length > transfer.request.max_body) {
        // Returning fewer bytes than given makes libcurl end with a write error; the reason is
        // stored first so that `perform` reports this one instead.
        transfer.abort = Abort::TooLarge;
        return 0;
    }
    transfer.received += length;
    // With a receiver the body is streamed and `response.body` stays empty.
    if (transfer.request.on_body) {
        if (!transfer.request.on_body(std::string_view(data, length))) {
            transfer.abort = Abort::Sink;
            return 0;
        }
        return length;
    }
    transfer.response.body.append(data, length);
    return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t upload_total,
                curl_off_t upload_now) {
    auto& transfer = *static_cast<Transfer*>(user);
    // libcurl also calls this when nothing has moved, so only a changed count may reset the stall
    // clock. Downloaded data resets it in the header and body callbacks.
    if (upload_now != transfer.last_upload) {
        transfer.last_upload = upload_now;
        transfer.touch();
        if (transfer.request.on_upload_progress)
            transfer.request.on_upload_progress(static_cast<std::uint64_t>(upload_now),
                                                static_cast<std::uint64_t>(upload_total));
    }
    // Zero lets the transfer go on; cancellation is handled by the loop in `perform`.
    return 0;
}

size_t read_mime_part(char* buffer, size_t size, size_t count, void* user) {
    auto* part = static_cast<const MimePart*>(user);
    // The part's reader fills at most `size * count` bytes, and its return value goes to libcurl
    // unchanged, where 0 means the end of the data.
    return part->read(buffer, size * count);
}

// CURL and CURLM are both void, so each handle kind has its own deleter.
struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct CurlDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

Failure from_curl(CURLcode code, const char* detail) {
    // The handle's error buffer usually says more than the generic text for the code, but it can
    // be empty.
    std::string message = detail && *detail ? detail : curl_easy_strerror(code);
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL:
        return {Error::UnsupportedProtocol, std::move(message)};
    case CURLE_URL_MALFORMAT:
        return {Error::InvalidRequest, std::move(message)};
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return {Error::Resolve, std::move(message)};
    case CURLE_COULDNT_CONNECT:
        return {Error::Connect, std::move(message)};
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
        return {Error::Tls, std::move(message)};
    case CURLE_TOO_MANY_REDIRECTS:
        return {Error::TooManyRedirects, std::move(message)};
    // Codes without a class of their own end up here. Timeouts do not, as `perform` sorts them out
    // before calling this.
    default:
        return {Error::Transfer, std::move(message)};
    }
}

Failure from_abort(Abort abort, const Request& request) {
    switch (abort) {
    case Abort::Cancelled:
        return {Error::Cancelled, "cancelled"};
    case Abort::Stalled:
        // The timeout is shown in milliseconds whatever unit it is kept in: 2 seconds reads "no
        // data for 2000 ms".
        return {Error::Stalled,
                "no data for " +
                    std::to_string(
                        std::chrono::duration_cast<std::chrono::milliseconds>(request.stall_timeout)
                            .count()) +
                    " ms"};
    case Abort::TooLarge:
        return {Error::TooLarge,
                "response larger than " + std::to_string(request.max_body) + " bytes"};
    case Abort::Sink:
    // `None` is listed to complete the switch; `perform` calls this only when a reason has been
    // set.
    case Abort::None:
        break;
    }
    return {Error::Sink, "aborted by the receiver"};
}

// The host of an http(s) URL in lower case, without brackets, user information or port.
std::string url_host(std::string_view url) {
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos)
        return {};
    auto rest = url.substr(scheme_end + 3);
    // The path, query and fragment go first, since an "@" or ":" in them would mislead the
    // searches below. What is left of "name@Host:80/a" is "name@Host:80", then "Host:80", and
    // finally "host".
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos)
        rest = rest.substr(at + 1);
    // An IPv6 host contains colons itself, so its brackets are handled before the cut at the port.
    // Counting from 1, `close - 1` characters are exactly those between the brackets.
    if (rest.starts_with('[')) {
        auto close = rest.find(']');
        return lower(rest.substr(1, close == std::string_view::npos ? rest.npos : close - 1));
    }
    return lower(rest.substr(0, rest.find(':')));
}

bool no_proxy_matches(std::string_view list, const std::string& host) {
    std::size_t start = 0;
    // `<=` together with `size() + 1` as the end mark lets the last entry be handled once: in
    // "a,b" `start` goes 0, 2, 4 and the loop ends.
    while (start <= list.size()) {
        auto end = list.find(',', start);
        auto entry = lower(
            trim(list.substr(start, end == std::string_view::npos ? list.npos : end - start)));
        start = end == std::string_view::npos ? list.size() + 1 : end + 1;
        if (entry.empty())
            continue;
        if (entry == "*")
            return true;
        // Ports are ignored: brackets are stripped with whatever follows them, and a single colon
        // means host and port. An entry with more colons is taken as a bare IPv6 address and left
        // whole.
        if (entry.starts_with('[')) {
            auto close = entry.find(']');
            entry = entry.substr(1, close == std::string::npos ? entry.npos : close - 1);
        } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
            entry = entry.substr(0, entry.find(':'));
        }
        while (entry.starts_with('.'))
            entry.erase(0, 1);
        // A suffix matches only at a label boundary. Entry "b.c" covers "b.c" and "a.b.c", where
        // the character before the suffix is a dot, but not "ab.c". Leading dots were removed
        // above, so ".b.c" behaves the same.
        if (host == entry || (host.size() > entry.size() && host.ends_with(entry) &&
                              host[host.size() - entry.size() - 1] == '.'))
            return true;
    }
    return false;
}

} // namespace

// Names are stored in lower case and compared exactly, so an argument with capitals finds nothing.
// For a repeated header this is the last value; `header_list` has them all.
std::optional<std::string> Response::header(std::string_view lower_case_name) const {
    auto found = headers.find(std::string(lower_case_name));
    if (found == headers.end())
        return std::nullopt;
    return found->second;
}

// Percent-encodes everything outside the unreserved set, so a "/" in the text cannot split the
// segment: "a b/c" becomes "a%20b%2Fc", "a.b" stays as it is and ".." becomes "%2E%2E".
std::string encode_path_segment(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    // A segment of dots alone would be taken as "this folder" or "the parent".
    bool dots_only = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
    std::string result;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        bool unreserved =
            std::isalnum(byte) || c == '-' || c == '_' || c == '~' || (c == '.' && !dots_only);
        // `std::isalnum` depends on the locale and may accept bytes from 0x80 up; these must be
        // encoded all the same.
        if (unreserved && byte < 0x80) {
            result += c;
            continue;
        }
        result += '%';
        result += hex[byte >> 4];
        result += hex[byte & 0xf];
    }
    return result;
}

// Picks the proxy for a URL from variables read through `getenv`, which the caller supplies. The
// variable for the scheme comes before `all_proxy`, and the lower-case name before the upper-case
// one. A blank value counts as unset, so the search moves on to the next name.
std::optional<std::string>
environment_proxy_for(std::string_view url,
                      const std::function<std::optional<std::string>(const char*)>& getenv) {
    auto read = [&](const char* lower_name, const char* upper_name) -> std::optional<std::string> {
        for (const char* name : {lower_name, upper_name}) {
            auto value = getenv(name);
            if (value && !trim(*value).empty())
                return trim(*value);
        }
        return std::nullopt;
    };
    // Without "://" the whole text is taken as the scheme, matches neither case, and leaves only
    // `all_proxy` to apply.
    auto scheme = lower(url.substr(0, url.find("://")));
    std::optional<std::string> proxy;
    if (scheme == "https")
        proxy = read("https_proxy", "HTTPS_PROXY");
    else if (scheme == "http")
        proxy = read("http_proxy", "HTTP_PROXY");
    if (!proxy)
        proxy = read("all_proxy", "ALL_PROXY");
    if (!proxy)
        return std::nullopt;
    if (auto exceptions = read("no_proxy", "NO_PROXY");
        exceptions && no_proxy_matches(*exceptions, url_host(url)))
        return std::nullopt;
    return proxy;
}

// Blocks the calling thread until the transfer ends, and the callbacks in `request` run on that
// thread. An HTTP error status such as 404 is still a `Response`; a `Failure` means that no
// complete answer was obtained or that the request was refused or stopped.
std::expected<Response, Failure> perform(const Request& request) {
    initialise_curl_once();
    // Header text is checked before any handle exists, so a malformed header sends nothing.
    for (const auto& [name, value] : request.headers) {
        if (!valid_header_name(name) || has_control_character(value))
            return std::unexpected(Failure{Error::InvalidRequest, "invalid header value"});
    }
    std::unique_ptr<CURL, EasyDeleter> handle(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!handle || !multi)
        return std::unexpected(Failure{Error::Transfer, "cannot start an HTTP transfer"});

    Transfer transfer{request};
    transfer.handle = handle.get();
    // Zeroed so that an empty first character means libcurl wrote no detail.
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process and
    // its other threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // The restriction is repeated for redirects, so a server cannot send the request on to another
    // kind of URL such as a local file.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.max_redirects > 0 ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(request.max_redirects));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Without this, a proxy's answer to CONNECT would reach `on_header_line`, and its 200 block
    // would be taken for the final response.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Quillora");
    // At least 1 ms, because libcurl reads 0 as "use the default" here and as "no limit" for the
    // total timeout below.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, request.connect_timeout.count())));
    if (request.total_timeout)
        curl_easy_setopt(
            h, CURLOPT_TIMEOUT_MS,
            static_cast<long>(std::max<std::int64_t>(1, request.total_timeout->count())));
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header_line);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body_piece);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    // libcurl calls the progress function only when this is switched off.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    std::string proxy;
    std::string no_proxy;
    switch (request.proxy.mode) {
    case ProxyChoice::Mode::Environment:
        // The `no_proxy` exceptions are already applied inside this call; an exempt host comes
        // back without a value and so with an empty proxy.
        proxy =
            environment_proxy_for(request.url, [](const char* name) -> std::optional<std::string> {
                const char* value = std::getenv(name);
                return value ? std::optional<std::string>(value) : std::nullopt;
            }).value_or("");
        break;
    case ProxyChoice::Mode::Direct:
        break;
    case ProxyChoice::Mode::Explicit:
        proxy = request.proxy.url;
        no_proxy = request.proxy.no_proxy;
        break;
    }
    // An empty proxy switches libcurl's own reading of the environment off.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.empty() ? nullptr : no_proxy.c_str());

    curl_slist* raw_headers = nullptr;
    for (const auto& [name, value] : request.headers) {
        // libcurl sends "Name;" as a header with an empty value, whereas "Name:" with nothing
        // after it removes the header. The "Expect:" line below relies on the second form.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        raw_headers = curl_slist_append(raw_headers, line.c_str());
    }
    // A body goes out at once rather than after a 100-continue round trip.
    raw_headers = curl_slist_append(raw_headers, "Expect:");
    // libcurl keeps the pointer and does not copy the list, so this owner has to live until the
    // transfer is over.
    std::unique_ptr<curl_slist, CurlDeleter> header_list(raw_headers);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, raw_headers);

    std::unique_ptr<curl_mime, CurlDeleter> mime;
    if (!request.parts.empty()) {
        mime.reset(curl_mime_init(h));
        for (const auto& part : request.parts) {
            curl_mimepart* field = curl_mime_addpart(mime.get());
            curl_mime_name(field, part.name.c_str());
            // A part with a reader is pulled piece by piece during the upload, with its size
            // announced beforehand; other data is copied into the part now. The `const_cast` only
            // satisfies the `void*` parameter, as `read_mime_part` casts back to const.
            if (part.read)
                curl_mime_data_cb(field, static_cast<curl_off_t>(part.size), read_mime_part,
                                  nullptr, nullptr, const_cast<MimePart*>(&part));
            else
                curl_mime_data(field, part.data.data(), part.data.size());
            if (!part.file_name.empty())
                curl_mime_filename(field, part.file_name.c_str());
            if (!part.content_type.empty())
                curl_mime_type(field, part.content_type.c_str());
        }
        curl_easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
        // A MIME body makes the request a POST; another method only replaces the verb that is
        // sent.
        if (request.method != "POST")
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        // Tells libcurl not to wait for a body. For GET and HEAD, `request.body` is not sent.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        // The bytes are not copied, so `request.body` must stay unchanged during the call. The
        // explicit size lets the body contain zero bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(request.body.size()));
        if (request.method != "POST")
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    // The multi interface lets the wait end every 100 ms, so cancellation and stalls are seen
    // promptly even when no byte moves.
    curl_multi_add_handle(multi.get(), h);
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done) {
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            // Stands for a failure of the multi handle itself; `from_curl` reports it as
            // `Error::Transfer`.
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &queued)) {
            if (message->msg == CURLMSG_DONE) {
                result = message->data.result;
                done = true;
            }
        }
        // Looked at before cancellation and stalling, so a transfer that has just finished is not
        // thrown away by a late cancel.
        if (done || transfer.abort != Abort::None)
            break;
        if (request.cancelled && request.cancelled()) {
            transfer.abort = Abort::Cancelled;
            break;
        }
        if (Clock::now() - transfer.last_activity > request.stall_timeout) {
            transfer.abort = Abort::Stalled;
            break;
        }
        // Returns early when a socket is ready, and otherwise after 100 ms, which is about how
        // late a cancel or a stall can be noticed.
        curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
    }
    // The handle has to leave the multi handle before the owners above release either of them.
    curl_multi_remove_handle(multi.get(), h);

    // Checked first, because a callback that stops the transfer also leaves a libcurl error in
    // `result`.
    if (transfer.abort != Abort::None)
        return std::unexpected(from_abort(transfer.abort, request));
    if (result != CURLE_OK) {
        if (result == CURLE_OPERATION_TIMEDOUT) {
            // The connect limit and the total limit give the same code. A connect time of 0 means
            // no connection was made, which is reported as `Error::Connect`; otherwise it is
            // `Error::Timeout`.
            curl_off_t connect_time = 0;
            curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connect_time);
            return std::unexpected(
                Failure{connect_time > 0 ? Error::Timeout : Error::Connect,
                        error_text[0] ? error_text : curl_easy_strerror(result)});
        }
        return std::unexpected(from_curl(result, error_text));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = status;
    // When no block was accepted as final, the last one received supplies the headers; otherwise
    // the map stays as `on_head` saw it.
    if (!transfer.headers_done)
        transfer.response.headers = transfer.pending_headers;
    transfer.response.header_list = transfer.pending_header_list;
    char* effective = nullptr;
    // The text belongs to the handle, so it is copied into the response before the handle is
    // released.
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    if (effective)
        transfer.response.effective_url = effective;
    // A member of a local is not moved implicitly; without `std::move` the whole body would be
    // copied.
    return std::move(transfer.response);
}

} // namespace quillora::http

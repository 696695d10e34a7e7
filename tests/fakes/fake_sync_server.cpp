// fake_sync_server: a loopback stand-in for the Quillora web service, for tests and benchmarks.
//
//   fake_sync_server --root DIR [--key KEY] [--tls CERT KEY_FILE]
//
// Prints its port on the first line of standard output, then serves until killed. DIR holds the
// service's state, re-read on every request so that tests can change it between calls:
//   projects.json    [{"id", "name", "lastModified"}, ...]; each project's zip is
//                    zips/<hex of the id>.zip (kept as real zip files); the list is
//                    read, changed and rewritten under the lock of projects.json.lock
//                    (projects_list_lock.hpp), which a test that changes the list takes too
//   faults.json      optional {"<route>": fault}; routes "paged", "list", "download", "upload",
//                    "create". A fault may hold: "status", "headers" {name: value}, "body" (the
//                    reply instead of the real one), "pages" {"<n>": body} (paged replies by
//                    page), "trickleMs" (the body one byte at a time with this pause), "reset"
//                    (the connection closes halfway through the body), "stall" (headers, then
//                    nothing), "endless" (a body that never ends), "redirect" (a 302 to this base
//                    URL with the same path and query), "omitHeaders" [names],
//                    "fullPages" (paged: every page holds 50 fresh projects, no total),
//                    "generated" [[text, count, separator], ...] (the body instead of "body":
//                    each text `count` times with the separator between, one after another,
//                    for replies of many megabytes).
//   requests.jsonl   appended: one line per request (method, decoded path, raw target, headers
//                    as the library hands them over (values percent-decoded), content
//                    length, chunked, multipart parts in order with their sizes, body bytes)
// Every request needs "Authorization: Bearer KEY" (default key "test-key"), else 401.
#include "projects_list_lock.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// The root and key are set from the command line in main before the server starts listening and
// are not changed afterwards, so handler threads read them without a lock.
fs::path g_root;
std::string g_key = "test-key";
// Guards the appends to requests.jsonl and the read, change and rewrite of the project list in the
// two POST handlers. It is not recursive and record() takes it, so a handler must have returned
// from record() before it locks.
std::mutex g_mutex;

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Writes beside the target and renames over it, so a request reading the file without a lock gets
// the old or the new bytes, not half of them. The temporary name is fixed, so two writers of one
// path must not overlap; the POST handlers call this under their locks.
void write_file(const fs::path& path, const std::string& bytes) {
    auto temporary = path;
    temporary += ".tmp";
    {
        // The inner scope closes the stream, which flushes it, before the rename puts the file in
        // place.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << bytes;
    }
    fs::rename(temporary, path);
}

Json load_json(const fs::path& path, Json fallback) {
    if (!fs::exists(path))
        return fallback;
    // With exceptions off, malformed or empty text parses to a discarded value, which is answered
    // with the fallback just like a missing file.
    Json value = Json::parse(read_file(path), nullptr, false);
    return value.is_discarded() ? fallback : value;
}

Json projects() {
    return load_json(g_root / "projects.json", Json::array());
}
void save_projects(const Json& list) {
    write_file(g_root / "projects.json", list.dump(2));
}

// Turns any id into a plain file name, two digits a byte: "p-1" becomes "702d31". A slash or dots
// in an id therefore cannot lead out of the zips folder, and different ids get different files.
std::string hex(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The bytes are taken as unsigned because a negative char would give a negative index into the
    // digits.
    for (unsigned char c : text) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

fs::path zip_path(const std::string& id) {
    return g_root / "zips" / (hex(id) + ".zip");
}

// Makes a project name fit for a header value, where raw UTF-8 or line breaks do not belong: "A é"
// becomes "A%20%C3%A9". Whoever reads the header has to decode it.
std::string percent_encode(const std::string& text) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(digits[c >> 4]);
            out.push_back(digits[c & 15]);
        }
    }
    return out;
}

// Milliseconds of the wall clock since the epoch. This clock can be set back, which is why an
// upload does not rely on it alone for a newer stamp.
std::int64_t now_millis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Handlers call this before they check the key or look up a fault, so refused and faulted requests
// are logged too.
void record(const httplib::Request& request, const Json& parts, std::uint64_t body_bytes) {
    Json headers = Json::object();
    for (const auto& [name, value] : request.headers) {
        std::string lower = name;
        for (auto& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Names are lowercased first, so a test can look a header up however the client spelled
        // it.
        headers[lower] = Json(value); // repeated headers: last one
    }
    Json line = {{"method", request.method},
                 {"path", request.path},
                 {"target", request.target},
                 {"headers", headers},
                 {"contentLength", request.has_header("Content-Length")
                                       ? Json(request.get_header_value("Content-Length"))
                                       : Json(nullptr)},
                 {"chunked", request.get_header_value("Transfer-Encoding").find("chunked") !=
                                 std::string::npos},
                 {"parts", parts},
                 {"bodyBytes", body_bytes}};
    // Taken only for the append, so that lines of requests served at the same time do not mix.
    std::lock_guard lock(g_mutex);
    std::ofstream out(g_root / "requests.jsonl", std::ios::app | std::ios::binary);
    // The replace handler puts a substitute character where a header or part name is not valid
    // UTF-8; the default handler would throw and the request would go unlogged.
    out << line.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n";
}

// Gives null when the route has no fault or faults.json is missing or malformed. Callers therefore
// test is_object() before they look at members.
Json fault_for(const std::string& route) {
    Json faults = load_json(g_root / "faults.json", Json::object());
    if (!faults.is_object() || !faults.contains(route))
        return nullptr;
    return faults[route];
}

void send_json(httplib::Response& response, int status, const Json& body) {
    response.status = status;
    response.set_content(body.dump(), "application/json");
}

// Sends `body` with the fault's delivery (trickle, reset, stall, endless) or at once.
void deliver(httplib::Response& response, const Json& fault, std::string body,
             const std::string& content_type) {
    // The providers below run after this function has returned, when the library writes the body,
    // so they share ownership of the text. If a fault names several deliveries, the first in this
    // order wins: stall, endless, reset, trickle.
    auto shared = std::make_shared<std::string>(std::move(body));
    if (fault.is_object() && fault.value("stall", false)) {
        // The full length is announced but no body byte is written, so the client gets headers and
        // then waits.
        response.set_content_provider(
            shared->size(), content_type, [](size_t, size_t, httplib::DataSink& sink) {
                // Gives up after 6000 pauses of 50 ms, five minutes, or sooner once the client has
                // gone, so that the thread serving it is freed.
                for (int i = 0; i < 6000 && sink.is_writable(); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return false;
            });
        return;
    }
    if (fault.is_object() && fault.value("endless", false)) {
        // No length is given here, so the client cannot tell from the headers how much will come.
        response.set_content_provider(content_type, [](size_t, httplib::DataSink& sink) {
            std::string chunk(64 * 1024, 'x');
            // The loop is bounded at 200000 chunks of 64 KiB, about 13 GB; a client that hangs up
            // ends it earlier through the failed write.
            for (int i = 0; i < 200000; ++i)
                if (!sink.write(chunk.data(), chunk.size()))
                    return false;
            return false;
        });
        return;
    }
    if (fault.is_object() && fault.value("reset", false)) {
        response.set_content_provider(shared->size(), content_type,
                                      [shared](size_t offset, size_t, httplib::DataSink& sink) {
                                          // The headers promise the whole size. For a body of 10
                                          // bytes the first call sends 5 and returns true; the
                                          // next comes with offset 5 and returns false, which
                                          // makes the library drop the connection. A body of one
                                          // byte has half 0 and is cut before anything is sent.
                                          size_t half = shared->size() / 2;
                                          if (offset < half)
                                              sink.write(shared->data() + offset, half - offset);
                                          return offset < half;
                                      });
        return;
    }
    if (fault.is_object() && fault.contains("trickleMs")) {
        int pause = fault["trickleMs"].get<int>();
        response.set_content_provider(
            shared->size(), content_type,
            [shared, pause](size_t offset, size_t, httplib::DataSink& sink) {
                std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                // Writes a single byte, after which the library calls again with the offset moved
                // on by one, until the announced size is reached. A body of 100 bytes with a pause
                // of 20 ms thus takes at least two seconds.
                return sink.write(shared->data() + offset, 1);
            });
        return;
    }
    response.set_content(*shared, content_type);
}

// The body of a "generated" fault: each [text, count, separator] in turn.
std::string generated_body(const Json& parts) {
    // An upper bound used to reserve memory once. It counts one separator per copy although the
    // last copy has none: ["ab", 4, ","] gives 12 for the 11 bytes of "ab,ab,ab,ab".
    std::size_t size = 0;
    for (const auto& part : parts)
        size += part[1].get<std::size_t>() *
                (part[0].get_ref<const std::string&>().size() +
                 (part.size() > 2 ? part[2].get_ref<const std::string&>().size() : 0));
    std::string body;
    body.reserve(size);
    for (const auto& part : parts) {
        const auto& text = part[0].get_ref<const std::string&>();
        std::string separator = part.size() > 2 ? part[2].get<std::string>() : std::string();
        auto count = part[1].get<std::size_t>();
        if (count == 0)
            continue;
        body += text;
        // The other count - 1 copies of separator and text, by doubling what is there: one
        // append per copy took seconds for 64 MiB in the sanitized build.
        std::size_t first = body.size();
        // For ["ab", 4, ","] this is 3 * 3 = 9 bytes still to come after the first "ab". It is
        // zero for a count of one, or when text and separator are both empty.
        std::size_t want = (count - 1) * (separator.size() + text.size());
        if (want == 0)
            continue;
        body += separator;
        body += text;
        // The finished stretch after `first` is a whole number of separator and text pairs, and so
        // is what remains, so a cut copy still ends on a pair. In the example the stretch grows
        // from 3 to 6 bytes, then the last copy is limited to 3 and it ends at 9.
        while (body.size() - first < want) {
            std::size_t copied = std::min(body.size() - first, want - (body.size() - first));
            body.append(body, first, copied);
        }
    }
    return body;
}

// Applies a fault that replaces the reply; true when it did.
bool apply_fault(const httplib::Request& request, httplib::Response& response, const Json& fault,
                 const std::string& default_type) {
    if (!fault.is_object())
        return false;
    if (fault.contains("redirect")) {
        // The raw target is appended, so percent-encoding and query reach the new base unchanged.
        // The base must therefore not end in a slash.
        response.set_redirect(fault["redirect"].get<std::string>() + request.target, 302);
        return true;
    }
    // These headers are set even when the function then returns false, so a fault holding just
    // "headers" adds them to the real reply.
    if (fault.contains("headers"))
        for (const auto& [name, value] : fault["headers"].items())
            response.set_header(name, value.get<std::string>());
    if (fault.contains("status") || fault.contains("body") || fault.contains("generated")) {
        // A fault with just a body is sent as 200, one with just a status has an empty body. An
        // optional "contentType" member replaces the route's default type.
        response.status = fault.value("status", 200);
        std::string type = fault.value("contentType", default_type);
        std::string body = fault.contains("generated") ? generated_body(fault["generated"])
                                                       : fault.value("body", std::string());
        deliver(response, fault, std::move(body), type);
        return true;
    }
    // The caller goes on with the real reply. Download then hands the same fault to deliver(), so
    // its zip can be trickled or cut off without being replaced.
    return false;
}

// The project id of a raw target "/api/sync/project/<id>/<action>[?query]", decoded.
std::string id_from_target(const std::string& target, const std::string& action) {
    // Expects a target with this prefix and action, which the pre-routing handler tests before it
    // calls download. "/api/sync/project/a%2Fb/download?x=1" loses its query, leaves the segment
    // "a%2Fb" and gives the id "a/b".
    std::string path = target.substr(0, target.find('?'));
    const std::string prefix = "/api/sync/project/";
    std::string segment = path.substr(prefix.size(), path.size() - prefix.size() - action.size());
    // The false keeps a plus sign as it is; in a path it does not mean a space.
    return httplib::detail::decode_url(segment, false);
}

// Fills in the 401 reply itself, so a caller has only to return. The handlers ask this before they
// look for a fault, so a wrong key gets 401 even on a route with a fault set.
bool authorised(const httplib::Request& request, httplib::Response& response) {
    if (request.get_header_value("Authorization") == "Bearer " + g_key)
        return true;
    send_json(response, 401, {{"message", "unauthorised"}});
    return false;
}

// Copies just the three members the service shows, so anything else a test stores in a project
// stays out of replies. All three must be present, as operator[] on a const value does not supply
// a missing one.
Json public_project(const Json& project) {
    return {{"id", project["id"]},
            {"name", project["name"]},
            {"lastModified", project["lastModified"]}};
}

// Reads a POST body; multipart parts in order with their sizes and contents.
struct PostBody {
    Json parts = Json::array();
    std::map<std::string, std::string> contents; // by part name, the first of each name
    std::string raw;
    // For multipart bodies this sums the contents of the parts without boundaries and part
    // headers, so it is smaller than Content-Length.
    std::uint64_t bytes = 0;
};

// With a content reader the library leaves it to the handler to pull the body. The POST handlers
// do so first, before the key check, so that the log has the parts and sizes of refused uploads as
// well.
PostBody read_post(const httplib::Request& request, const httplib::ContentReader& reader) {
    PostBody body;
    if (request.is_multipart_form_data()) {
        // Where the current part's bytes go. Adding further names to a std::map does not move its
        // values, so the pointer stays valid.
        std::string* current = nullptr;
        reader(
            [&](const httplib::MultipartFormData& part) {
                body.parts.push_back({{"name", part.name},
                                      {"filename", part.filename},
                                      {"contentType", part.content_type},
                                      {"size", 0}});
                auto [slot, first] = body.contents.emplace(part.name, std::string());
                // A repeated name gets a null target: its bytes are counted in the log but do not
                // run into the first part's content.
                current = first ? &slot->second : nullptr;
                return true;
            },
            [&](const char* data, size_t length) {
                body.bytes += length;
                // The library announces a part before it hands over that part's data, possibly in
                // several pieces, so the last entry is the one to add to.
                body.parts.back()["size"] = body.parts.back()["size"].get<std::uint64_t>() + length;
                if (current)
                    current->append(data, length);
                return true;
            });
    } else {
        reader([&](const char* data, size_t length) {
            body.raw.append(data, length);
            body.bytes += length;
            return true;
        });
    }
    return body;
}

} // namespace

int main(int argc, char** argv) {
    std::string cert, key_file;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--root" && i + 1 < argc)
            g_root = argv[++i];
        else if (flag == "--key" && i + 1 < argc)
            g_key = argv[++i];
        else if (flag == "--tls" && i + 2 < argc) {
            cert = argv[++i];
            key_file = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: fake_sync_server --root DIR [--key KEY] [--tls CERT KEY]\n");
            return 2;
        }
    }
    if (g_root.empty())
        return 2;
    // Creates the root as well, which has to exist before requests.jsonl or the lock file can be
    // opened in it.
    fs::create_directories(g_root / "zips");

    // SSLServer derives from Server, so the routes below are registered the same way with or
    // without TLS.
    std::unique_ptr<httplib::Server> server;
    if (!cert.empty())
        server = std::make_unique<httplib::SSLServer>(cert.c_str(), key_file.c_str());
    else
        server = std::make_unique<httplib::Server>();
    auto& svr = *server;

    svr.Get("/api/sync/projects/paged", [](const httplib::Request& request,
                                           httplib::Response& response) {
        record(request, Json::array(), 0);
        if (!authorised(request, response))
            return;
        Json fault = fault_for("paged");
        std::string page_text = request.get_param_value("page");
        // A reply for one page comes before the other faults. A page that is not named falls
        // through to them and then to the real list, so a test can break page 2 and leave page 1
        // working.
        if (fault.is_object() && fault.contains("pages")) {
            auto page = fault["pages"].find(page_text);
            if (page != fault["pages"].end()) {
                // An object with a status is sent at once; a plain string goes through deliver()
                // and can be trickled or cut off as well.
                if (page->is_object() && page->contains("status")) {
                    response.status = (*page)["status"].get<int>();
                    response.set_content((*page).value("body", std::string()), "application/json");
                } else {
                    deliver(response, fault, page->get<std::string>(), "application/json");
                }
                return;
            }
        }
        if (fault.is_object() && fault.value("fullPages", false)) {
            // Every page full of fresh projects, without a total: a list that never ends.
            std::size_t page = std::stoul(page_text.empty() ? "1" : page_text);
            Json slice = Json::array();
            // Ids do not repeat from page to page: page 1 holds gen-50 to gen-99, page 2 gen-100
            // to gen-149. The client's limit is ignored.
            for (std::size_t i = 0; i < 50; ++i)
                slice.push_back({{"id", "gen-" + std::to_string(page * 50 + i)},
                                 {"name", "n"},
                                 {"lastModified", 1}});
            send_json(response, 200, {{"projects", slice}});
            return;
        }
        if (apply_fault(request, response, fault, "application/json"))
            return;
        std::size_t limit = std::stoul(
            request.get_param_value("limit").empty() ? "50" : request.get_param_value("limit"));
        std::size_t page = std::stoul(page_text.empty() ? "1" : page_text);
        Json list = projects(), slice = Json::array();
        // Pages count from 1. With 5 projects and a limit of 2, page 2 holds indexes 2 and 3, page
        // 3 just index 4, and page 4 is empty; the total stays 5.
        for (std::size_t i = (page - 1) * limit; i < list.size() && i < page * limit; ++i)
            slice.push_back(public_project(list[i]));
        send_json(response, 200, {{"projects", slice}, {"total", list.size()}, {"limit", limit}});
    });

    svr.Get("/api/sync/projects", [](const httplib::Request& request, httplib::Response& response) {
        record(request, Json::array(), 0);
        if (!authorised(request, response))
            return;
        if (apply_fault(request, response, fault_for("list"), "application/json"))
            return;
        Json list = Json::array();
        for (const auto& project : projects())
            list.push_back(public_project(project));
        send_json(response, 200, list);
    });

    // The id is one percent-encoded path segment, read from the raw target: the library would
    // decode a "%2F" in it before routing and then match no route.
    auto download = [](const httplib::Request& request, httplib::Response& response) {
        record(request, Json::array(), 0);
        if (!authorised(request, response))
            return;
        Json fault = fault_for("download");
        if (apply_fault(request, response, fault, "application/zip"))
            return;
        std::string id = id_from_target(request.target, "/download");
        for (const auto& project : projects()) {
            if (project["id"] != id)
                continue;
            // The fault can still leave out reply headers here, to show how a client copes without
            // the stamp or the name.
            response.status = 200;
            Json omit =
                fault.is_object() ? fault.value("omitHeaders", Json::array()) : Json::array();
            auto omitted = [&](const char* name) {
                return std::find(omit.begin(), omit.end(), Json(name)) != omit.end();
            };
            if (!omitted("X-Project-LastModified"))
                response.set_header("X-Project-LastModified",
                                    std::to_string(project["lastModified"].get<std::int64_t>()));
            if (!omitted("X-Project-Name"))
                response.set_header("X-Project-Name",
                                    percent_encode(project["name"].get<std::string>()));
            deliver(response, fault, read_file(zip_path(id)), "application/zip");
            return;
        }
        send_json(response, 404, {{"message", "not found"}});
    };
    svr.set_pre_routing_handler(
        [download](const httplib::Request& request, httplib::Response& response) {
            // The query is cut off first, or a target with one would not end in "/download".
            // Whatever does not match goes on to the ordinary routes.
            std::string path = request.target.substr(0, request.target.find('?'));
            if (request.method != "GET" || !path.starts_with("/api/sync/project/") ||
                !path.ends_with("/download"))
                return httplib::Server::HandlerResponse::Unhandled;
            download(request, response);
            return httplib::Server::HandlerResponse::Handled;
        });

    svr.Post(R"(/api/sync/project/(.*)/upload)", [](const httplib::Request& request,
                                                    httplib::Response& response,
                                                    const httplib::ContentReader& reader) {
        PostBody body = read_post(request, reader);
        record(request, body.parts, body.bytes);
        if (!authorised(request, response))
            return;
        if (apply_fault(request, response, fault_for("upload"), "application/json"))
            return;
        std::string id = httplib::detail::decode_url(request.matches[1], false);
        auto zip = body.contents.find("zip");
        if (zip == body.contents.end() ||
            request.get_header_value("Transfer-Encoding").find("chunked") != std::string::npos) {
            send_json(response, 400, {{"message", "missing zip part or chunked body"}});
            return;
        }
        // The list is read after both locks are held; a project that a test added between an
        // earlier read and the rewrite would be lost.
        std::lock_guard lock(g_mutex);
        quillora::fakes::ProjectsListLock list_lock(g_root);
        Json list = projects();
        for (auto& project : list) {
            if (project["id"] != id)
                continue;
            std::string base = request.get_header_value("X-Base-LastModified");
            std::int64_t current = project["lastModified"].get<std::int64_t>();
            // The client names the stamp its copy was based on. A different one means someone else
            // uploaded since, so nothing is written and the reply carries the current stamp. A
            // missing header reads as empty and conflicts too.
            if (base != std::to_string(current)) {
                send_json(response, 409,
                          {{"message", "project has changed on the server"},
                           {"currentLastModified", current}});
                return;
            }
            // The stamp grows even when the clock is behind: with a current value of 5000 and a
            // clock at 4000 the next is 5001.
            std::int64_t next = std::max(current + 1, now_millis());
            // `project` refers into `list`, so saving the list stores the new stamp.
            project["lastModified"] = next;
            // The zip is written before the list, so the new stamp does not show up while the old
            // zip is still in place.
            write_file(zip_path(id), zip->second);
            save_projects(list);
            send_json(response, 200, {{"lastModified", next}});
            return;
        }
        send_json(response, 404, {{"message", "not found"}});
    });

    svr.Post("/api/sync/projects", [](const httplib::Request& request, httplib::Response& response,
                                      const httplib::ContentReader& reader) {
        PostBody body = read_post(request, reader);
        record(request, body.parts, body.bytes);
        if (!authorised(request, response))
            return;
        if (apply_fault(request, response, fault_for("create"), "application/json"))
            return;
        auto zip = body.contents.find("zip");
        auto name = body.contents.find("name");
        if (zip == body.contents.end() || name == body.contents.end()) {
            send_json(response, 400, {{"message", "missing name or zip part"}});
            return;
        }
        std::lock_guard lock(g_mutex);
        quillora::fakes::ProjectsListLock list_lock(g_root);
        Json list = projects();
        // With two projects in the list the id starts with "p-3-". The time after it keeps ids
        // apart when a test has shortened the list and a count comes round again.
        std::string id =
            "p-" + std::to_string(list.size() + 1) + "-" + std::to_string(now_millis());
        std::int64_t stamp = now_millis();
        // As with an upload, the zip is there before the list mentions the project.
        write_file(zip_path(id), zip->second);
        list.push_back({{"id", id}, {"name", name->second}, {"lastModified", stamp}});
        save_projects(list);
        send_json(response, 201, {{"id", id}, {"name", name->second}, {"lastModified", stamp}});
    });

    int port = svr.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "cannot bind\n");
        return 1;
    }
    std::printf("%d\n", port);
    // Standard output to a pipe is buffered in full, so without the flush a test waiting for the
    // port would not get it. The port is bound by now, so the number is final.
    std::fflush(stdout);
    // Blocks while the server runs.
    svr.listen_after_bind();
    return 0;
}

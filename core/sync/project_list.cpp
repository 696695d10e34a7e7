/*
 * Asks the web service which projects a key can see and gathers them into one list. Pages are
 * fetched one after another; each is decoded, parsed and checked, and its JSON is released before
 * its projects are counted and added. The first page also shows which kind of service this is: a
 * 404 or 405 there hands the job to the unpaged endpoint. A page that is a plain array instead of
 * a paged object ends the listing. The caller's `CountedGrowth` is shared by these paths, and its
 * refusal ends the call with an error.
 */
#include "core/sync/project_list.hpp"

#include "core/sync/json_reply.hpp"
#include "core/sync/sync_client.hpp"
#include "core/sync/sync_json.hpp"
#include "core/sync/sync_text.hpp"
#include "platform/json/bounded_parse.hpp"
#include "platform/json/json_release.hpp"
#include "platform/text/trim.hpp"
#include "platform/text/unicode_text.hpp"

#include <set>

namespace quillora::sync {

namespace {

// Sent as the page size, and also used to work out the last page when a reply names no limit of
// its own.
constexpr std::uint64_t k_page_size = 50;
// Bounds the loop if the service never signals an end. At 50 projects a page this allows 10,000;
// reaching it returns what was collected, without an error.
constexpr std::uint64_t k_max_pages = 200;

struct PagedProjects {
    std::vector<QuilloraProject> projects;
    std::optional<std::uint64_t> total;
    std::optional<std::uint64_t> limit;
};

// An absent key and a null both succeed with no value, which differs from a count of 0. A value of
// the wrong kind is an error and fails the page.
Result<std::optional<std::uint64_t>> optional_count(const Json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || found->is_null())
        return std::optional<std::uint64_t>();
    auto value = json_to_u64(*found);
    if (!value)
        return failure(std::string("invalid type for `") + key +
                       "`: expected a non-negative integer");
    return std::optional<std::uint64_t>(*value);
}

// An array fails at the first test, and `list_projects` then tries the same value as a plain list.
Result<PagedProjects> parse_paged(const Json& value) {
    if (!value.is_object())
        return failure("invalid type: expected struct PagedProjects");
    auto projects = value.find("projects");
    if (projects == value.end())
        return failure("missing field `projects`");
    PagedProjects page;
    page.projects = TRY(parse_project_array(*projects));
    page.total = TRY(optional_count(value, "total"));
    page.limit = TRY(optional_count(value, "limit"));
    return page;
}

// Gives the bare error, so that callers can wrap it for their own result type.
SyncError failed_status(long status) {
    return sync_error_http(static_cast<std::uint16_t>(status),
                           "server returned " + std::to_string(status))
        .error();
}

// The unpaged list, taken when the service has no paged endpoint.
SyncResult<std::vector<QuilloraProject>>
list_unpaged(const SyncClient& client, const std::string& base, std::string_view api_key) {
    auto request = client.request("GET", base + "/api/sync/projects", api_key);
    auto [reply, room] = exchange_json(client, std::move(request), [](const ReplyHead& head) {
        return head.status == 200; // the body of a refused reply is not read
    });
    if (ended_by_shutdown(reply))
        return sync_error_shutting_down();
    if (!reply.reply_started)
        return sync_error_network("could not reach server: " + reply.failure->message);
    if (reply.head.status == 401)
        return invalid_key_failure();
    if (reply.head.status != 200)
        return std::unexpected(failed_status(reply.head.status));
    // A body that broke off counts as an invalid response here, whatever the cause; the paged loop
    // tells an oversized body from a broken connection.
    if (reply.failure)
        return sync_error_invalid_response("invalid project list response: " +
                                           reply.failure->message);
    auto parsed = parse_strict_json(reply.body);
    if (!parsed)
        return sync_error_invalid_response("invalid project list response: " + parsed.error());
    // Declared after `parsed`, so it runs before that value is destroyed, on the error return as
    // well. The projects hold their own copies of the texts.
    ReleaseOnExit release(*parsed);
    auto projects = parse_project_array(*parsed);
    if (!projects)
        return sync_error_invalid_response("invalid project list response: " + projects.error());
    return std::move(*projects);
}

} // namespace

OrderedJson to_json(const QuilloraProject& project) {
    OrderedJson json = OrderedJson::object();
    json["id"] = project.id;
    json["name"] = project.name;
    json["lastModified"] = project.last_modified;
    return json;
}

Result<QuilloraProject> parse_project(const Json& value) {
    if (!value.is_object())
        return failure("invalid type: expected struct QuilloraProject");
    QuilloraProject project;
    // Presence is tested for the three keys before any type, as the reads below need the key to
    // exist. A record with a number as `id` and no `name` is therefore reported as missing `name`.
    for (const char* key : {"id", "name", "lastModified"})
        if (!value.contains(key))
            return failure(std::string("missing field `") + key + "`");
    if (!value["id"].is_string())
        return failure("invalid type for `id`: expected a string");
    if (!value["name"].is_string())
        return failure("invalid type for `name`: expected a string");
    auto stamp = json_to_i64(value["lastModified"]);
    if (!stamp)
        return failure("invalid type for `lastModified`: expected a 64-bit integer");
    project.id = value["id"].get<std::string>();
    project.name = value["name"].get<std::string>();
    project.last_modified = *stamp;
    return project;
}

Result<std::vector<QuilloraProject>> parse_project_array(const Json& value) {
    if (!value.is_array())
        return failure("invalid type: expected a sequence of projects");
    std::vector<QuilloraProject> projects;
    projects.reserve(value.size());
    // One bad record fails the whole array, so a list is never returned with projects silently
    // left out. An empty array gives an empty list.
    for (const auto& item : value)
        projects.push_back(TRY(parse_project(item)));
    return projects;
}

std::size_t collected_project_bytes(const QuilloraProject& project) {
    // The set's node (three pointers, a colour and the id's string) beside the record.
    constexpr std::size_t k_node = 4 * sizeof(void*) + sizeof(std::string);
    // The id is counted twice, for the record and for its copy in the set of seen ids; the added 1
    // is the text's terminator. With 8-byte pointers and a 32-byte std::string, `k_node` comes to
    // 64 bytes.
    return sizeof(QuilloraProject) + k_node + heap_block(project.id.size() + 1) * 2 +
           heap_block(project.name.size() + 1);
}

SyncResult<std::vector<QuilloraProject>> list_projects(std::string_view server_url,
                                                       std::string_view api_key,
                                                       const ShutdownCheck& shutdown) {
    CountedGrowth collected(k_collected_projects_name);
    return list_projects(server_url, api_key, shutdown, collected);
}

SyncResult<std::vector<QuilloraProject>> list_projects(std::string_view server_url,
                                                       std::string_view api_key,
                                                       const ShutdownCheck& shutdown,
                                                       CountedGrowth& counted) {
    // The key and the address are checked before a client is built, so bad input fails without any
    // request.
    TRY(check_api_key(api_key));
    std::string base = normalize_server_url(server_url);
    if (base.empty())
        return sync_error_invalid_response("server URL is empty");
    auto client = TRY(build_sync_http_client(shutdown));

    std::vector<QuilloraProject> collected;
    // Projects can shift between pages while the list is being fetched, so the same id may arrive
    // twice; the first record wins.
    std::set<std::string> seen;
    // Each project is counted before it is kept; the vector's own block grows by doubling, so
    // its slack is counted with it.
    auto collect = [&](std::vector<QuilloraProject>& projects) -> Status {
        for (auto& project : projects) {
            // Skipped before the counting, so a repeated project uses up none of the allowance.
            if (seen.contains(project.id))
                continue;
            std::size_t bytes = collected_project_bytes(project);
            // With 4 of 4 slots used, the fifth project also adds the size of 4 records for the
            // larger block. The first one, at capacity 0, adds nothing extra.
            if (collected.size() == collected.capacity())
                bytes += collected.capacity() * sizeof(QuilloraProject);
            // A refusal leaves before the set and the list are touched, so nothing uncounted is
            // kept.
            TRY(counted.grow(bytes));
            seen.insert(project.id);
            collected.push_back(std::move(project));
        }
        return {};
    };
    auto too_large = [](const std::string& message) {
        return sync_error_invalid_response("invalid project list response: " + message);
    };
    for (std::uint64_t page = 1;; ++page) {
        auto request =
            client.request("GET",
                           base + "/api/sync/projects/paged?limit=" + std::to_string(k_page_size) +
                               "&page=" + std::to_string(page),
                           api_key);
        // The page's room in the process's memory is held until its value is gone.
        auto [reply, room] = exchange_json(
            client, std::move(request), [](const ReplyHead& head) { return head.status == 200; });
        if (ended_by_shutdown(reply))
            return sync_error_shutting_down();
        if (!reply.reply_started)
            return sync_error_network("could not reach server: " + reply.failure->message);
        long status = reply.head.status;
        // Accepted on page 1 alone, when nothing has been collected yet. On a later page the same
        // status is an ordinary server error.
        if ((status == 404 || status == 405) && page == 1) {
            auto unpaged = list_unpaged(client, base, api_key);
            if (!unpaged)
                return unpaged;
            // The unpaged list is kept as the service gives it, repeated ids too.
            std::size_t bytes = unpaged->capacity() * sizeof(QuilloraProject);
            for (const auto& project : *unpaged)
                bytes += collected_project_bytes(project);
            // This list is already whole in memory, so it is counted in one step; a refusal drops
            // it and returns the error.
            if (auto kept = counted.grow(bytes); !kept)
                return too_large(kept.error());
            return unpaged;
        }
        if (status == 401)
            return invalid_key_failure();
        if (status != 200)
            return std::unexpected(failed_status(status));
        // A body larger than the HTTP layer takes (declared so, or growing past it) is a reply
        // that cannot be used, not one that broke off.
        if (reply.failure && reply.failure->error == http::Error::TooLarge)
            return sync_error_invalid_response("invalid project page response: " +
                                               reply.failure->message);
        if (reply.failure)
            return sync_error_network("could not read project page: " + reply.failure->message);

        std::string text = decode_with_charset(
            reply.body, content_type_charset(reply.head.header("content-type").value_or("")));
        // Swapping with a new string gives the memory back, which clear() need not do. The raw
        // body goes before parsing and the decoded text right after, so that they do not pile up
        // beside the parsed value.
        std::string().swap(reply.body);
        auto parsed = parse_strict_json(text);
        std::string().swap(text);
        // After a failed parse `value` is null, so the release below has something to work on.
        // `parsed` is still asked later whether the parse succeeded, which moving its content out
        // does not change.
        Json value = parsed ? std::move(*parsed) : Json();
        ReleaseOnExit release(value);
        Result<PagedProjects> paged =
            parsed ? parse_paged(value) : Result<PagedProjects>(failure(parsed.error()));
        if (!paged) {
            if (parsed) {
                // A plain array is taken as the end of the list: its projects join those of
                // earlier pages and no further page is asked for. If it is no valid array either,
                // the error given is the one from the paged form.
                if (auto plain = parse_project_array(value)) {
                    // The page's value and room go before its projects are counted as kept.
                    release_json(value);
                    room.release();
                    if (auto kept = collect(*plain); !kept)
                        return too_large(kept.error());
                    return collected;
                }
            }
            return sync_error_invalid_response("invalid project page response: " + paged.error());
        }

        // The parsed projects own their texts, so the page's JSON can go first. Otherwise the page
        // and the projects taken from it would weigh on the process's memory together.
        release_json(value);
        room.release();
        // The number the service sent, repeated ids included. Counting only new projects would
        // make a full page with repeats look like a short last one.
        std::uint64_t count = paged->projects.size();
        // The service may use smaller pages than asked for: with a limit of 20, a page of 20 is
        // full, not short. A limit of 0 is passed over, as the size is a divisor below.
        std::uint64_t size = paged->limit && *paged->limit != 0 ? *paged->limit : k_page_size;
        if (auto kept = collect(paged->projects); !kept)
            return too_large(kept.error());
        // An empty page ends the loop even when the total promises more, since asking on would
        // bring nothing new.
        bool stop = count == 0 || page >= k_max_pages;
        if (paged->total) {
            // Rounds up: a total of 101 with pages of 50 gives 2 full pages and 1 for the rest, so
            // 3. A total of 0 still gives 1.
            std::uint64_t pages = std::max<std::uint64_t>(
                1, *paged->total / size + (*paged->total % size != 0 ? 1 : 0));
            // Either sign is enough. Dropped repeats can keep the collected number below the total
            // for good, and then the page number ends the loop.
            stop = stop || collected.size() >= *paged->total || page >= pages;
        } else {
            // Without a total, a page that is not full is the last. Exactly 100 projects in pages
            // of 50 cost a third request, which comes back empty.
            stop = stop || count < size;
        }
        if (stop)
            return collected;
    }
}

} // namespace quillora::sync

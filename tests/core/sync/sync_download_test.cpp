/*
 * Runs the project list and the project download against a fake sync server and checks the answer,
 * the requests the server recorded and what is left on disk. The usual path is to put a project on
 * the server, set faults that change its list or download answers, call the command, and compare
 * the result or the error's kind, status and message. Tests with many cases keep them in a table
 * and set the faults anew for each row. Failed downloads are also checked for leftover folders and
 * temporary files, and refused arguments for requests that should not have been sent.
 */
#include "core/sync/project_download.hpp"
#include "core/sync/project_list.hpp"
#include "core/sync/sync_link.hpp"
#include "tests/core/sync/raw_zip.hpp"
#include "tests/core/sync/sync_fixture.hpp"
#include "tests/core/sync/sync_paths.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

namespace quillora::sync {
namespace {

namespace fs = std::filesystem;
using testing::FakeSyncServer;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The number in the id is also the stamp: projects_page(51, 49) gives p51 to p99 with stamps 51 to
// 99. Pages made from ranges that do not overlap therefore hold no repeats.
Json projects_page(int first, int count) {
    Json list = Json::array();
    for (int i = first; i < first + count; ++i)
        list.push_back({{"id", "p" + std::to_string(i)}, {"name", "n"}, {"lastModified", i}});
    return list;
}

// Keeps order and repeats, so comparing the result checks both.
std::vector<std::string> ids(const std::vector<QuilloraProject>& projects) {
    std::vector<std::string> result;
    for (const auto& project : projects)
        result.push_back(project.id);
    return result;
}

class SyncServerTest : public ::testing::Test {
  protected:
    // Declared before the server, whose folder lies inside it: members are destroyed in reverse
    // order, so the server goes first and its folder after it.
    TempDir dir;
    FakeSyncServer server{dir / "server"};

    // A project on the server whose zip holds `files`.
    void add_project(const std::string& id, const std::string& name, std::int64_t stamp,
                     const std::vector<std::pair<std::string, std::string>>& files) {
        // A new source folder for each call keeps the files of an earlier project out of this zip.
        auto source = dir / ("source-" + std::to_string(m_sources++));
        fs::create_directories(source);
        for (const auto& [path, content] : files)
            write_text(source / path, content);
        testing::zip_folder(source, dir / "upload.zip");
        server.add_project(id, name, stamp, dir / "upload.zip");
    }
    // Compares the path, since the target also carries the query. Requests for the unpaged list
    // are not counted.
    std::size_t paged_requests() {
        std::size_t count = 0;
        for (const auto& request : server.requests())
            if (request["path"] == "/api/sync/projects/paged")
                ++count;
        return count;
    }

  private:
    int m_sources = 0;
};

TEST_F(SyncServerTest, ListingReadsThePagedEndpointWithTheSyncHeaders) {
    add_project("a", "Alpha", 3, {{"x.tex", "x"}});
    add_project("b", "Beta", 4, {{"x.tex", "x"}});
    // The blanks, the tab and the two slashes must all be gone from what is sent: the checks below
    // expect a target with a single leading slash and a key without blanks.
    auto listed = list_projects("  " + server.url() + "// ", "  test-key \t");
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(ids(*listed), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ((*listed)[1].name, "Beta");
    EXPECT_EQ((*listed)[1].last_modified, 4);
    auto requests = server.requests();
    // Two projects do not fill a page of 50, so no second page is asked for.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["target"], "/api/sync/projects/paged?limit=50&page=1");
    EXPECT_EQ(requests[0]["headers"]["authorization"], "Bearer test-key");
    EXPECT_EQ(requests[0]["headers"]["accept"], "application/json");
    EXPECT_EQ(requests[0]["headers"]["user-agent"], "Quillora-Desktop/1.7.0");
}

TEST_F(SyncServerTest, Paging) {
    // Adds the projects to the extra fields, such as total and limit, and gives the page as body
    // text.
    auto page = [](Json projects, Json extra = Json::object()) {
        extra["projects"] = std::move(projects);
        return extra.dump();
    };
    Json repeated = projects_page(1, 50);
    // The last of the 50 repeats p1, which leaves 49 different projects. The second page of that
    // case offers p1 to p3 again, so it adds nothing and the count stays at 49.
    repeated[49] = projects_page(1, 1)[0];
    struct Case {
        std::string name;
        // Body text by page number, with the numbers as text because they are JSON keys.
        Json pages;
        // The number of projects expected in the list, after repeats are dropped.
        std::size_t projects;
        std::size_t requests;
    };
    // With a total of 120 and a limit of 50, three pages are due (120 / 50 rounded up), so page 4
    // is not read and the result is 50 + 50 + 5 = 105. With a limit of 10, a page of 10 is full
    // and asks for another, while the 9 after it end the list at 19. A total of 30 is already
    // passed by the first 50 projects, so one request is enough.
    std::vector<Case> cases = {
        {"full page without total asks again",
         {{"1", page(projects_page(1, 50))}, {"2", page(projects_page(51, 49))}},
         99,
         2},
        {"total 120 by 50 is three pages",
         {{"1", page(projects_page(1, 50), {{"total", 120}, {"limit", 50}})},
          {"2", page(projects_page(51, 50), {{"total", 120}, {"limit", 50}})},
          {"3", page(projects_page(101, 5), {{"total", 120}, {"limit", 50}})},
          {"4", page(projects_page(200, 5))}},
         105,
         3},
        {"limit 0 and null mean 50",
         {{"1", page(projects_page(1, 50), {{"limit", 0}})},
          {"2", page(projects_page(51, 3), {{"limit", nullptr}, {"total", nullptr}})}},
         53,
         2},
        {"a service limit of 10",
         {{"1", page(projects_page(1, 10), {{"limit", 10}})},
          {"2", page(projects_page(11, 9), {{"limit", 10}})}},
         19,
         2},
        {"repeats keep their first place",
         {{"1", page(repeated)}, {"2", page(projects_page(1, 3))}},
         49,
         2},
        {"an empty page ends it",
         {{"1", page(projects_page(1, 50), {{"total", 500}})},
          {"2", page(Json::array(), {{"total", 500}})}},
         50,
         2},
        {"a plain array is the whole list", {{"1", projects_page(1, 50).dump()}}, 50, 1},
        {"collected reaches total", {{"1", page(projects_page(1, 50), {{"total", 30}})}}, 50, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the server's record of requests, so that the count below covers this case alone.
        fs::remove(server.root() / "requests.jsonl");
        Json fault = {{"paged", {{"pages", c.pages}}}};
        // Pages not named answer a full page of fresh projects.
        for (int n = 1; n <= 5; ++n)
            if (!c.pages.contains(std::to_string(n)))
                fault["paged"]["pages"][std::to_string(n)] = page(projects_page(1000 + n * 50, 50));
        // The filler ids lie above those of the cases: page 2, when not named, starts at p1100.
        // One page too many would thus show in the number of projects as well as in the number of
        // requests.
        server.set_faults(fault);
        auto listed = list_projects(server.url(), "test-key");
        ASSERT_TRUE(listed) << listed.error().message;
        EXPECT_EQ(listed->size(), c.projects);
        EXPECT_EQ(paged_requests(), c.requests);
    }
}

// Full pages would be asked for without end, so only the limit on pages stops the reading: 200
// pages of 50 make 10000 projects. Reaching the limit is no error; what was collected is the
// answer.
TEST_F(SyncServerTest, ListingStopsAfterTwoHundredPages) {
    server.set_faults({{"paged", {{"fullPages", true}}}});
    auto listed = list_projects(server.url(), "test-key");
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(listed->size(), 10000u);
    EXPECT_EQ(paged_requests(), 200u);
}

// The projects collected across pages are counted in the process's memory account as they are
// taken: a list that would pass the whole ends at once, naming it, rather than growing on.
TEST_F(SyncServerTest, ACollectedListPastTheWholeIsRefusedByName) {
    // Each page holds one project and states a limit of 1, which makes it a full page and keeps
    // the reading going. The name of 64 KiB gives each project its weight.
    Json pages = Json::object();
    // Small pages: the fake server reads its whole fault text again for each request.
    for (int n = 1; n <= 16; ++n)
        pages[std::to_string(n)] = Json{
            {"projects",
             {{{"id", "p" + std::to_string(n)},
               {"name", std::string(64 << 10, 'x')},
               {"lastModified", n}}}},
            {"limit", 1}}.dump();
    server.set_faults({{"paged", {{"pages", pages}}}});
    MemoryAccount& account = MemoryAccount::process();
    // Eight names of 64 KiB alone come to 512 KiB, so the list must pass this whole before the
    // sixteen pages are read.
    account.set_whole(std::size_t(512) << 10);
    auto listed = list_projects(server.url(), "test-key");
    // Put back before the first ASSERT, which may leave the test. The account belongs to the
    // process, so a limit left in place would also apply to the tests that run later.
    account.set_whole(0);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, "invalidResponse");
    EXPECT_EQ(listed.error().message,
              "invalid project list response: web project list: larger than the 524288 bytes "
              "the program may hold");
    // Nothing of it stays counted, and a list within the whole is answered.
    EXPECT_EQ(account.counted(), 0u);
    // Without page 9 the list ends after eight projects. Their names take 512 KiB, which fits in
    // the 1 MiB set below.
    pages.erase("9");
    server.set_faults({{"paged", {{"pages", pages}}}});
    account.set_whole(std::size_t(1) << 20);
    listed = list_projects(server.url(), "test-key");
    account.set_whole(0);
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(listed->size(), 8u);
}

TEST_F(SyncServerTest, ListingFailures) {
    // Wraps a single project in a page body, for values that are valid JSON but have a field of
    // the wrong type.
    auto project_bad = [](Json value) { return Json{{"projects", Json::array({value})}}.dump(); };
    struct Case {
        std::string name;
        Json fault;
        std::string kind;
        // Set for the kind "http" alone; the other kinds in this table are expected to carry no
        // status.
        std::optional<int> status;
        // Only the start of the message, as the parser or the network layer may add details after
        // it.
        std::string message;
    };
    // Only 200 is taken as a page: 201 and 204 are refused although they are success codes. A 404
    // or 405 for the first page leads to the unpaged list, whose own failure is then reported. A
    // 404 for page 2 is an error instead, and the 50 projects already read are not answered.
    std::vector<Case> cases = {
        {"401",
         {{"paged", {{"status", 401}, {"body", "{}"}}}},
         "auth",
         {},
         k_invalid_api_key_message},
        {"500", {{"paged", {{"status", 500}}}}, "http", 500, "server returned 500"},
        {"204", {{"paged", {{"status", 204}}}}, "http", 204, "server returned 204"},
        {"201", {{"paged", {{"status", 201}, {"body", "{}"}}}}, "http", 201, "server returned 201"},
        {"404 on page 2",
         {{"paged",
           {{"pages",
             {{"1", Json{{"projects", projects_page(1, 50)}}.dump()}, {"2", {{"status", 404}}}}}}}},
         "http",
         404,
         "server returned 404"},
        {"a stamp as text",
         {{"paged",
           {{"pages", {{"1", project_bad({{"id", "a"}, {"name", "n"}, {"lastModified", "1"}})}}}}}},
         "invalidResponse",
         {},
         "invalid project page response: "},
        {"a fractional stamp",
         {{"paged",
           {{"pages", {{"1", project_bad({{"id", "a"}, {"name", "n"}, {"lastModified", 1.5}})}}}}}},
         "invalidResponse",
         {},
         "invalid project page response: "},
        {"a duplicate key",
         {{"paged", {{"pages", {{"1", R"({"projects":[],"total":1,"total":2})"}}}}}},
         "invalidResponse",
         {},
         "invalid project page response: "},
        {"a negative total",
         {{"paged", {{"pages", {{"1", R"({"projects":[],"total":-1})"}}}}}},
         "invalidResponse",
         {},
         "invalid project page response: "},
        {"not json",
         {{"paged", {{"status", 200}, {"body", "<html>"}}}},
         "invalidResponse",
         {},
         "invalid project page response: "},
        {"fallback refused",
         {{"paged", {{"status", 405}}}, {"list", {{"status", 403}}}},
         "http",
         403,
         "server returned 403"},
        {"fallback not json",
         {{"paged", {{"status", 404}}}, {"list", {{"body", "nope"}}}},
         "invalidResponse",
         {},
         "invalid project list response: "},
        {"a page that breaks off",
         {{"paged", {{"status", 200}, {"body", std::string(4000, ' ') + "[]"}, {"reset", true}}}},
         "network",
         {},
         "could not read project page: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_faults(c.fault);
        auto listed = list_projects(server.url(), "test-key");
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().kind, c.kind);
        // Converted to the table's type, so that a missing status compares equal to an empty one.
        EXPECT_EQ(listed.error().status ? std::optional<int>(*listed.error().status) : std::nullopt,
                  c.status);
        EXPECT_TRUE(listed.error().message.starts_with(c.message)) << listed.error().message;
    }
}

TEST_F(SyncServerTest, ListingFallsBackToTheUnpagedListAsItComes) {
    server.set_faults({{"paged", {{"status", 404}}},
                       {"list",
                        {{"body", Json::array({{{"id", "a"}, {"name", "A"}, {"lastModified", 1}},
                                               {{"id", "a"}, {"name", "A2"}, {"lastModified", 2}}})
                                      .dump()}}}});
    auto listed = list_projects(server.url(), "test-key");
    ASSERT_TRUE(listed) << listed.error().message;
    // The id a stays in twice: repeats are dropped from a paged list, but not from this one.
    EXPECT_EQ(ids(*listed), (std::vector<std::string>{"a", "a"}));
}

TEST_F(SyncServerTest, ArgumentChecksComeBeforeAnyRequest) {
    // The URL is empty as well, so getting the key's error shows that the key is checked first.
    auto blank_key = list_projects("", " \t ");
    ASSERT_FALSE(blank_key);
    EXPECT_EQ(blank_key.error(), sync_error_auth(k_no_api_key_message).error());
    // Nothing is left of this URL once blanks and trailing slashes are cut off, so it counts as
    // empty.
    auto blank_url = list_projects(" // ", "k");
    EXPECT_EQ(blank_url.error(), sync_error_invalid_response("server URL is empty").error());
    auto download = download_project(" ", "k", "p", (dir / "d").string(), nullptr);
    EXPECT_EQ(download.error(),
              sync_error_invalid_response("server URL or project id is empty").error());
    download = download_project(server.url(), "k", "  ", (dir / "d").string(), nullptr);
    EXPECT_EQ(download.error().message, "server URL or project id is empty");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(dir / "d"));
}

TEST_F(SyncServerTest, ADownloadUnpacksIntoANewLinkedFolder) {
    // The colon may stay in the project's name but not in the folder's, where it becomes a dash.
    // Of the three files, the one under .git must not be unpacked.
    add_project("p-1", "My Paper: draft", 1234,
                {{"main.tex", "hello"}, {"figs/a.txt", "a"}, {".git/config", "x"}});
    testing::ProgressRecorder recorder;
    auto destination = dir / "dest" / "deeper";
    // The slash after the URL and the blanks around the id are there to be cut off; the link
    // checked below must hold both without them.
    auto result = download_project(server.url() + "/", "test-key", " p-1 ", destination.string(),
                                   recorder.emitter());
    ASSERT_TRUE(result) << result.error().message;
    auto folder = destination / "My Paper- draft";
    EXPECT_EQ(result->folder, folder.string());
    EXPECT_EQ(result->project_name, "My Paper: draft");
    EXPECT_EQ(result->last_modified, 1234);
    // Counts the files unpacked, not those in the zip, which also holds .git/config.
    EXPECT_EQ(result->file_count, 2u);
    EXPECT_EQ(read_text(folder / "main.tex"), "hello");
    EXPECT_FALSE(fs::exists(folder / ".git"));
    auto link = read_sync_metadata(folder);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->server_url, server.url());
    EXPECT_EQ(link->project_id, "p-1");
    EXPECT_EQ(link->name, "My Paper: draft");
    EXPECT_EQ(link->base_last_modified, 1234);
    EXPECT_EQ(recorder.stages(), (std::vector<std::string>{"download", "extract", "done"}));
    // The last event counts files, 2 of 2, while the events of the download stage below count
    // bytes, with the zip's size as their total.
    EXPECT_EQ(recorder.events().back().received, 2u);
    EXPECT_EQ(recorder.events().back().total, 2u);
    auto zip_size = fs::file_size(server.zip_of("p-1"));
    for (const auto& event : recorder.events())
        if (event.stage == "download") {
            EXPECT_EQ(event.total, zip_size);
        }
    EXPECT_TRUE(testing::temp_files_with_prefix("quillora-sync-p-1-").empty());

    // The same project again goes to the next free name; a file takes a name too.
    write_text(destination / "My Paper- draft (2)", "a file");
    // The first download holds the plain name and the file holds (2), so (3) is the first one
    // free.
    auto again = download_project(server.url(), "test-key", "p-1", destination.string(), nullptr);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->folder, (destination / "My Paper- draft (3)").string());
}

TEST_F(SyncServerTest, DownloadHeaders) {
    add_project("h", "Header test", 9, {{"a.tex", "a"}});
    struct Case {
        Json headers;
        // The server's usual headers to leave out. A case that sends its own value omits the usual
        // one too, so that the answer does not carry both.
        std::vector<std::string> omit;
        std::optional<std::int64_t> stamp; // nothing: refused
        std::string name;
    };
    // A stamp may have blanks around it and a sign, but must be a whole number that fits a signed
    // 64-bit value: 9223372036854775808 is one too many. A missing name, or one with raw bytes
    // beyond ASCII, is replaced by the id h, while an empty one stays empty. Percent codes are
    // decoded, so %2F puts a slash into the name.
    std::vector<Case> cases = {
        {{{"X-Project-LastModified", " 42 "}}, {"X-Project-LastModified"}, 42, "Header test"},
        {{{"X-Project-LastModified", "+42"}}, {"X-Project-LastModified"}, 42, "Header test"},
        {{{"X-Project-LastModified", "-5"}}, {"X-Project-LastModified"}, -5, "Header test"},
        {{{"X-Project-LastModified", ""}}, {"X-Project-LastModified"}, {}, ""},
        {{{"X-Project-LastModified", "+"}}, {"X-Project-LastModified"}, {}, ""},
        {{{"X-Project-LastModified", "4.2"}}, {"X-Project-LastModified"}, {}, ""},
        {{{"X-Project-LastModified", "42a"}}, {"X-Project-LastModified"}, {}, ""},
        {{{"X-Project-LastModified", "9223372036854775808"}}, {"X-Project-LastModified"}, {}, ""},
        {Json::object(), {"X-Project-LastModified"}, {}, ""},
        {Json::object(), {"X-Project-Name"}, 9, "h"},
        {{{"X-Project-Name", ""}}, {"X-Project-Name"}, 9, ""},
        {{{"X-Project-Name", "caf\xc3\xa9"}}, {"X-Project-Name"}, 9, "h"},
        {{{"X-Project-Name", "caf%C3%A9%2Fx"}}, {"X-Project-Name"}, 9, "caf\u00e9/x"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.headers.dump() + " case " + std::to_string(i));
        server.set_faults({{"download", {{"headers", c.headers}, {"omitHeaders", c.omit}}}});
        // Several cases share the name "Header test", so each gets its own destination; in a
        // common one, later folders would be numbered.
        auto destination = dir / ("dest" + std::to_string(i));
        auto result =
            download_project(server.url(), "test-key", "h", destination.string(), nullptr);
        if (!c.stamp) {
            ASSERT_FALSE(result);
            EXPECT_EQ(
                result.error(),
                sync_error_invalid_response("response is missing X-Project-LastModified").error());
            EXPECT_FALSE(fs::exists(destination)); // checked before any file or folder
            continue;
        }
        ASSERT_TRUE(result) << result.error().message;
        EXPECT_EQ(result->last_modified, *c.stamp);
        EXPECT_EQ(result->project_name, c.name);
        EXPECT_EQ(read_sync_metadata(result->folder)->name, c.name);
        // A folder needs a name, so it gets a fixed one here, while the result and the link keep
        // the empty name.
        if (c.name.empty()) {
            EXPECT_EQ(fs::path(result->folder).filename(), "quillora-project");
        }
    }
    EXPECT_TRUE(testing::temp_files_with_prefix("quillora-sync-h-").empty());
}

TEST_F(SyncServerTest, DownloadFailuresLeaveNothingBehind) {
    add_project("f", "Failing", 9, {{"a.tex", "a"}});
    struct Case {
        std::string name;
        Json fault;
        std::string kind;
        std::optional<int> status;
        std::string message;
    };
    // Unlike the list, the download reports unexpected statuses such as 500 and 201 as the kind
    // "server" with no status; 403 and 404 keep theirs and have messages of their own. The last
    // two cases send a valid stamp, so they pass the header check and fail on the body.
    std::vector<Case> cases = {
        {"401", {{"status", 401}}, "auth", {}, k_invalid_api_key_message},
        {"403", {{"status", 403}}, "http", 403, "no read access to this project"},
        {"404", {{"status", 404}}, "http", 404, "project not found on the server"},
        {"500", {{"status", 500}}, "server", {}, "server returned 500"},
        {"201", {{"status", 201}}, "server", {}, "server returned 201"},
        {"html",
         {{"status", 200},
          {"headers", {{"X-Project-LastModified", "1"}}},
          {"body", "<html>login</html>"},
          {"contentType", "text/html"}},
         "invalidResponse",
         {},
         "invalid zip from server: "},
        {"reset",
         {{"status", 200},
          {"headers", {{"X-Project-LastModified", "1"}}},
          {"body", std::string(100000, 'z')},
          {"reset", true}},
         "network",
         {},
         "download interrupted: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_faults({{"download", c.fault}});
        testing::ProgressRecorder recorder;
        auto destination = dir / "dest";
        // is_empty throws for a path that does not exist, so the folder is made here. In later
        // rounds it is already there, which create_directories accepts.
        fs::create_directories(destination);
        auto result = download_project(server.url(), "test-key", "f", destination.string(),
                                       recorder.emitter());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind);
        EXPECT_EQ(result.error().status ? std::optional<int>(*result.error().status) : std::nullopt,
                  c.status);
        EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
        EXPECT_TRUE(fs::is_empty(destination));
        EXPECT_TRUE(testing::temp_files_with_prefix("quillora-sync-f-").empty());
        // Earlier stages may have been reported before the failure, but the closing one must not
        // appear.
        for (const auto& event : recorder.events())
            EXPECT_NE(event.stage, "done");
    }
}

// A zip whose directory puts its only entry at offset 2^63 - 1, after 16 bytes of other data.
std::string entry_at_two_to_63() {
    testing::RawEntry entry{"a.txt", "a data"};
    testing::RawZip zip;
    // Written before start_archive, so recorded offsets do not count these bytes: each is 16 lower
    // than the position in the file.
    zip.raw(std::string(16, 'j'));
    zip.start_archive();
    zip.local(entry);
    auto directory = zip.offset();
    // The offset does not fit in 32 bits, so it goes into a zip64 field. It is the largest signed
    // 64-bit number, and adding the 16 bytes in front would pass that range.
    zip.central(entry, (std::uint64_t{1} << 63) - 1);
    // The size and the start of the directory are the real ones, so the entry's offset is the only
    // false value in the archive.
    zip.end(1, static_cast<std::uint32_t>(zip.offset() - directory),
            static_cast<std::uint32_t>(directory));
    return zip.bytes();
}

TEST_F(SyncServerTest, AZipRefusedForItsNamesLeavesNothingBehind) {
    // The flag 0x800 declares the second zip's names to be UTF-8, but the bytes fe and ff occur in
    // no UTF-8 text, and the two names differ only in that byte.
    const std::pair<std::string, std::string> zips[] = {
        {"an entry offset of 2^63 - 1", entry_at_two_to_63()},
        {"names that collide",
         testing::raw_zip({{"x\xfe.tex", "1", 0x800}, {"x\xff.tex", "2", 0x800}})},
    };
    for (const auto& [name, bytes] : zips) {
        SCOPED_TRACE(name);
        write_text(dir / "refused.zip", bytes);
        server.add_project("z", "Refused", 9, dir / "refused.zip");
        // Both rounds use the same folder, which works because each must leave it empty.
        auto destination = dir / "dest-refused";
        fs::create_directories(destination);
        auto result =
            download_project(server.url(), "test-key", "z", destination.string(), nullptr);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, "invalidResponse");
        EXPECT_TRUE(result.error().message.starts_with("invalid zip from server: "))
            << result.error().message;
        EXPECT_TRUE(fs::is_empty(destination));
        EXPECT_TRUE(testing::temp_files_with_prefix("quillora-sync-z-").empty());
    }
}

TEST_F(SyncServerTest, AStalledBodyEndsTheDownload) {
    add_project("s", "Stalled", 9, {{"a.tex", "a"}});
    server.set_faults({{"download",
                        {{"status", 200},
                         {"headers", {{"X-Project-LastModified", "1"}}},
                         {"body", std::string(1000, 'z')},
                         {"stall", true}}}});
    ::setenv("QUILLORA_SYNC_STALL_MS", "400", 1);
    // The stall time of 400 ms applies to this call alone. It is removed before the first ASSERT,
    // which may leave the test, because the environment is shared by the whole process.
    auto result = download_project(server.url(), "test-key", "s", (dir / "d").string(), nullptr);
    ::unsetenv("QUILLORA_SYNC_STALL_MS");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, "network");
    EXPECT_TRUE(result.error().message.starts_with("download interrupted: "))
        << result.error().message;
    EXPECT_TRUE(testing::temp_files_with_prefix("quillora-sync-s-").empty());
}

TEST_F(SyncServerTest, TheProjectIdIsOnePathSegment) {
    // Sent as they are, these characters would change the request: the slashes and dots its path,
    // the question mark its query, the hash its fragment, and the blank would break the request
    // line.
    const std::string id = "a/../b?c#d e";
    add_project(id, "Odd", 5, {{"a.tex", "a"}});
    auto result = download_project(server.url(), "test-key", id, (dir / "d").string(), nullptr);
    ASSERT_TRUE(result) << result.error().message;
    // The dots need no encoding: with the slashes around them written as %2F they are no longer a
    // path segment of their own.
    EXPECT_EQ(server.requests().back()["target"],
              "/api/sync/project/a%2F..%2Fb%3Fc%23d%20e/download");
    // The link keeps the id as it was given, not in its encoded form.
    EXPECT_EQ(read_sync_metadata(result->folder)->project_id, id);
}

TEST_F(SyncServerTest, AKeyWithALineBreakIsNeverSent) {
    add_project("k", "Key", 5, {{"a.tex", "a"}});
    // If sent, the line break would end the authorization header and make X-Injected a header of
    // its own.
    auto listed = list_projects(server.url(), "a\r\nX-Injected: yes");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(),
              sync_error_network("could not reach server: invalid header value").error());
    // A line feed without a carriage return is refused too, and the project k exists, so the key
    // is the only reason for the failure.
    auto result = download_project(server.url(), "a\nb", "k", (dir / "d").string(), nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "could not reach server: invalid header value");
    EXPECT_TRUE(server.requests().empty());
}

// A key longer than any the service issues is refused before anything is sent, by every command
// that sends one, with a message that says so; a long one within the limit is sent.
TEST_F(SyncServerTest, AnOverlongKeyIsRefusedBeforeAnyRequest) {
    const std::string overlong(2'000'000, 'k');
    // The message counts the key after trimming: 2000000 bytes, without the four blanks around it.
    auto listed = list_projects(server.url(), "  " + overlong + "  ");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(),
              sync_error_invalid_response("API key is too long: 2000000 bytes (at most 1048576)")
                  .error());
    auto result = download_project(server.url(), overlong, "k", (dir / "d").string(), nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "API key is too long: 2000000 bytes (at most 1048576)");
    EXPECT_TRUE(server.requests().empty());
    // 4096 bytes is well below the 1048576 allowed. The server does not know this key, so the
    // "auth" error and the single recorded request show that it was really sent.
    auto at_limit = list_projects(server.url(), std::string(4096, 'k'));
    ASSERT_FALSE(at_limit);
    EXPECT_EQ(at_limit.error().kind, "auth") << at_limit.error().message;
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(SyncServerTest, AuthorizationNeverFollowsARedirectToAnotherPort) {
    // Same host but another port, which already counts as a different place for the key.
    FakeSyncServer second(dir / "second");
    server.set_faults({{"paged", {{"redirect", second.url()}}}});
    auto listed = list_projects(server.url(), "test-key");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, "auth"); // the second server saw no key
    auto requests = second.requests();
    // The redirect itself is followed: the second server gets one request, only without the
    // authorization header.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0]["headers"].contains("authorization"));
}

TEST_F(SyncServerTest, ASelfSignedCertificateIsRefused) {
    // Makes a key and a certificate signed by that same key, so no known authority stands behind
    // it.
    testing::run_tool({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                       "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string(),
                       "-days", "1", "-subj", "/CN=127.0.0.1"});
    FakeSyncServer tls(dir / "tls",
                       {"--tls", (dir / "cert.pem").string(), (dir / "key.pem").string()});
    // Put together from the port, so that the address surely uses https.
    std::string url = "https://127.0.0.1:" + std::to_string(tls.port());
    auto listed = list_projects(url, "test-key");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, "network");
    EXPECT_TRUE(listed.error().message.starts_with("could not reach server: "));
    auto result = download_project(url, "test-key", "x", (dir / "d").string(), nullptr);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, "network");
    // The connection is given up during the TLS handshake, before any HTTP request, so the key is
    // not sent either.
    EXPECT_TRUE(tls.requests().empty());
}

} // namespace
} // namespace quillora::sync

/*
 * Runs the upload and create calls of the sync code against a fake server and checks what each
 * leaves behind. The fixture seeds the server with one project at stamp 100 and fills a local
 * folder. A test then calls upload_project or create_project on that folder and looks at the
 * returned result or error, the request the server recorded, and the link file in the folder.
 * Table-driven tests replace the server's reply with a prepared one to see how statuses and bodies
 * map to errors.
 */
#include "core/sync/project_create.hpp"
#include "core/sync/project_download.hpp"
#include "core/sync/project_upload.hpp"
#include "core/sync/sync_link.hpp"
#include "tests/core/sync/sync_fixture.hpp"
#include "tests/core/sync/sync_paths.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace quillora::sync {
namespace {

namespace fs = std::filesystem;
using testing::FakeSyncServer;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// The order of the members matters: dir comes first because the server and the project path are
// built from it. It is also destroyed last, after the server that works inside it.
class Upload : public ::testing::Test {
  protected:
    TempDir dir;
    FakeSyncServer server{dir / "server"};
    // Unique per process: test cases run in parallel and share the temporary folder.
    const std::string id = "u" + std::to_string(::getpid());
    fs::path project = dir / "project";
    testing::ProgressRecorder recorder;

    // The server's copy says "seed" while the local main.tex says something else, so a later
    // download can show which version the server holds. Of the four local files, main.tex and
    // figs/plot.txt are sent; the .aux file and the .orvel folder are left out, hence the file
    // count of 2 in the tests.
    void SetUp() override {
        write_text(dir / "seed/main.tex", "seed");
        testing::zip_folder(dir / "seed", dir / "seed.zip");
        server.add_project(id, "Upload me", 100, dir / "seed.zip");
        write_text(project / "main.tex", "\\documentclass{article}");
        write_text(project / "figs/plot.txt", std::string(300000, 'p'));
        write_text(project / "main.aux", "skipped");
        write_text(project / ".orvel/build/main.pdf", "skipped");
    }
    ProgressEmitter emitter() { return recorder.emitter(); }
    std::vector<std::string> stages() { return recorder.stages(); }
};

TEST_F(Upload, TheFolderBecomesTheServersNewVersion) {
    // The folder starts with a link whose server is "x" and whose base is 100. The checks on the
    // link below then show that the upload replaces server and base but keeps the name it finds.
    ASSERT_TRUE(write_sync_metadata(project, SyncMeta{"x", id, "Linked name", 100, 1}));
    // Key and id are padded with blanks on purpose; the path and the authorization header checked
    // below must come out trimmed.
    auto result = upload_project(server.url(), " test-key ", " " + id + " ", 100, project.string(),
                                 emitter());
    ASSERT_TRUE(result) << result.error().message;
    auto events = recorder.events();
    EXPECT_EQ(result->file_count, 2u);
    // zip_bytes is the size of the archive alone, without the multipart framing around it.
    EXPECT_EQ(result->zip_bytes, fs::file_size(server.zip_of(id)));
    EXPECT_EQ(result->last_modified, server.projects()[0]["lastModified"].get<std::int64_t>());
    EXPECT_EQ(stages(), (std::vector<std::string>{"pack", "upload", "done"}));
    EXPECT_EQ(events.back().received, result->zip_bytes);
    EXPECT_EQ(events.back().total, result->zip_bytes);
    // One upload event is expected for each started block of 262144 bytes. Adding 262143 before
    // the division rounds up: 262144 bytes give 1 event, 262145 give 2.
    std::size_t uploads = std::count_if(events.begin(), events.end(),
                                        [](const auto& e) { return e.stage == "upload"; });
    EXPECT_EQ(uploads, (result->zip_bytes + 262143) / 262144);

    auto link = read_sync_metadata(project);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->name, "Linked name");
    EXPECT_EQ(link->project_id, id);
    EXPECT_EQ(link->server_url, server.url());
    // The stamp from the reply becomes the new base, so the link in the folder agrees with the
    // version the server now holds.
    EXPECT_EQ(link->base_last_modified, result->last_modified);

    auto request = server.requests().back();
    EXPECT_EQ(request["path"], "/api/sync/project/" + id + "/upload");
    EXPECT_EQ(request["headers"]["x-base-lastmodified"], "100");
    EXPECT_EQ(request["headers"]["authorization"], "Bearer test-key");
    // The body goes out with its length announced rather than in chunks. That length must exceed
    // zip_bytes, because the boundaries and the part's headers count as well.
    EXPECT_FALSE(request["chunked"].get<bool>());
    ASSERT_TRUE(request["contentLength"].is_string());
    EXPECT_GT(std::stoull(request["contentLength"].get<std::string>()), result->zip_bytes);
    // An assertion and not an expectation, since the lines below index the first part.
    ASSERT_EQ(request["parts"].size(), 1u);
    EXPECT_EQ(request["parts"][0]["name"], "zip");
    EXPECT_EQ(request["parts"][0]["filename"], "project.zip");
    EXPECT_EQ(request["parts"][0]["contentType"], "application/zip");
    EXPECT_EQ(request["parts"][0]["size"], result->zip_bytes);
    // The temporary archive must be gone after the call. The process number in the id keeps a
    // parallel run's archive from matching this prefix.
    EXPECT_TRUE(testing::temp_files_with_prefix("quillora-upload-" + id + "-").empty());

    // What went up comes back down, build products and program folders excepted.
    auto downloaded =
        download_project(server.url(), "test-key", id, (dir / "back").string(), nullptr);
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    auto files = testing::tree_files(downloaded->folder);
    // The link file describes the local folder and is not part of the uploaded content, so it is
    // dropped before the trees are compared.
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const auto& f) { return f.first == ".quillora-sync.json"; }),
                files.end());
    EXPECT_EQ(files, (std::vector<std::pair<std::string, std::string>>{
                         {"figs/plot.txt", std::string(300000, 'p')},
                         {"main.tex", "\\documentclass{article}"}}));
}

TEST_F(Upload, AConflictCarriesTheServersStamp) {
    // Base 99 is behind the server's 100, so the upload is refused and the error carries 100, the
    // stamp a caller needs for another try.
    auto result = upload_project(server.url(), "test-key", id, 99, project.string(), emitter());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              sync_error_conflict(100, "project has changed on the server").error());
    // A refused upload must not leave a link, or the folder would look tied to a version it never
    // sent.
    EXPECT_FALSE(read_sync_metadata(project));
    EXPECT_TRUE(testing::temp_files_with_prefix("quillora-upload-" + id + "-").empty());
    // A folder without a link gets one named after the id.
    auto again = upload_project(server.url(), "test-key", id, 100, project.string(), nullptr);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(read_sync_metadata(project)->name, id);
    // A negative base goes out with its sign.
    (void)upload_project(server.url(), "test-key", id, -5, project.string(), nullptr);
    EXPECT_EQ(server.requests().back()["headers"]["x-base-lastmodified"], "-5");
}

TEST_F(Upload, Replies) {
    // One reply of the server and the outcome expected from it. An empty kind means the upload
    // succeeds. The status is set for "http" and "conflict" errors and stays absent for "auth",
    // "server" and "invalidResponse".
    struct Case {
        Json fault;
        std::string kind;
        std::optional<int> status;
        std::string message;
        // Filled just for the conflict that names a stamp; in the other failing rows the
        // comparison proves that the error carries none.
        std::optional<std::int64_t> current = {};
    };
    // The stamp must be a JSON integer: 1.5 and "7" are refused, not converted. Status 201 is an
    // error here even with a good body, unlike in a creation. A message of "" is passed on as it
    // is, while a missing one or the number 5 falls back to the standard text. A 409 without a
    // stamp is no conflict but an invalid response, as there is nothing to report as current.
    std::vector<Case> cases = {
        {{{"status", 200}, {"body", R"({"lastModified":7})"}}, "", {}, ""},
        {{{"status", 200}, {"body", R"({})"}},
         "invalidResponse",
         {},
         "upload response is missing lastModified"},
        {{{"status", 200}, {"body", R"({"lastModified":1.5})"}},
         "invalidResponse",
         {},
         "upload response is missing lastModified"},
        {{{"status", 200}, {"body", R"({"lastModified":"7"})"}},
         "invalidResponse",
         {},
         "upload response is missing lastModified"},
        {{{"status", 201}, {"body", R"({"lastModified":7})"}}, "server", {}, "server returned 201"},
        {{{"status", 400}, {"body", R"({"message":"bad zip"})"}}, "http", 400, "bad zip"},
        {{{"status", 400}, {"body", ""}}, "http", 400, "server rejected the upload (400)"},
        {{{"status", 413}, {"body", R"({"message":""})"}}, "http", 413, ""},
        {{{"status", 413}, {"body", R"({"message":5})"}},
         "http",
         413,
         "server rejected the upload (413)"},
        {{{"status", 401}, {"body", R"({"message":"x"})"}}, "auth", {}, k_invalid_api_key_message},
        {{{"status", 403}}, "http", 403, "no write access to this project"},
        {{{"status", 404}}, "http", 404, "project not found on the server"},
        {{{"status", 409}, {"body", R"({"currentLastModified":12,"message":"newer"})"}},
         "conflict",
         409,
         "newer",
         12},
        {{{"status", 409}, {"body", R"({"message":"newer"})"}},
         "invalidResponse",
         {},
         "conflict response is missing currentLastModified"},
        {{{"status", 503}}, "server", {}, "server returned 503"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault.dump());
        server.set_faults({{"upload", c.fault}});
        // The first row succeeds and writes a link. Without this removal the check at the end of
        // each failing row would find that old file.
        fs::remove(project / ".quillora-sync.json");
        auto result = upload_project(server.url(), "test-key", id, 100, project.string(), nullptr);
        if (c.kind.empty()) {
            ASSERT_TRUE(result) << result.error().message;
            // The 7 comes from the prepared body, which shows that the stamp is taken from the
            // reply and not computed from the base of 100.
            EXPECT_EQ(result->last_modified, 7);
            EXPECT_EQ(read_sync_metadata(project)->base_last_modified, 7);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind);
        // The status is rebuilt as an optional int, so that an absent one equals the row's {} and
        // a present one is compared by value.
        EXPECT_EQ(result.error().status ? std::optional<int>(*result.error().status) : std::nullopt,
                  c.status);
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(result.error().current_last_modified, c.current);
        EXPECT_FALSE(fs::exists(project / ".quillora-sync.json"));
    }
    EXPECT_TRUE(testing::temp_files_with_prefix("quillora-upload-" + id + "-").empty());
}

TEST_F(Upload, ArgumentChecks) {
    // URL and key are both blank here, and the key is the one reported, so it is checked before
    // the URL.
    EXPECT_EQ(upload_project("", " ", id, 1, project.string(), nullptr).error().kind, "auth");
    // Blanks and the slash are stripped from the URL first, so " / " counts as empty.
    EXPECT_EQ(upload_project(" / ", "k", id, 1, project.string(), nullptr).error().message,
              "server URL or project id is empty");
    EXPECT_EQ(upload_project(server.url(), "k", " ", 1, project.string(), nullptr).error().message,
              "server URL or project id is empty");
    EXPECT_EQ(upload_project(server.url(), "k", id, 1, (dir / "none").string(), nullptr).error(),
              sync_error_io("project folder not found: " + (dir / "none").string()).error());
    // None of these calls may reach the network: the checks come before the first request.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Upload, CreationSendsTheNameAndLinksTheFolder) {
    // The old link has different values throughout. A creation replaces its id, name, server and
    // base, whereas an upload keeps the linked name.
    ASSERT_TRUE(write_sync_metadata(project, SyncMeta{"x", "old", "Old", 1, 1}));
    // The slash after the URL and the blanks around the name must not survive: the link is
    // compared with the plain URL and the trimmed name.
    auto result = create_project(server.url() + "/", "test-key", "  My paper \u00e9 ",
                                 project.string(), emitter());
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->folder, project.string());
    EXPECT_EQ(result->project_name, "My paper \u00e9");
    EXPECT_EQ(result->file_count, 2u);
    auto events = recorder.events();
    EXPECT_EQ(stages(), (std::vector<std::string>{"pack", "upload", "done"}));
    // The last event of a creation counts files, 2 of 2, where that of an upload counts bytes.
    EXPECT_EQ(events.back().received, 2u);
    EXPECT_EQ(events.back().total, 2u);
    auto request = server.requests().back();
    EXPECT_EQ(request["path"], "/api/sync/projects");
    // The server's HTTP library hands header values over percent-decoded.
    EXPECT_EQ(request["headers"]["x-project-name"], "My paper \u00e9");
    // The name travels twice, in a header and as the first part, ahead of the zip.
    ASSERT_EQ(request["parts"].size(), 2u);
    EXPECT_EQ(request["parts"][0]["name"], "name");
    EXPECT_EQ(request["parts"][1]["name"], "zip");
    EXPECT_EQ(request["parts"][1]["size"], result->zip_bytes);
    EXPECT_FALSE(request["chunked"].get<bool>());
    EXPECT_EQ(server.projects().back()["name"], "My paper \u00e9"); // the part holds the plain name
    auto link = read_sync_metadata(project);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->project_id, result->project_id);
    EXPECT_EQ(link->name, "My paper \u00e9");
    EXPECT_EQ(link->server_url, server.url());
    EXPECT_EQ(link->base_last_modified, result->last_modified);
    EXPECT_TRUE(testing::temp_files_with_prefix("quillora-create-My paper").empty());
}

TEST_F(Upload, CreationNamesAndReplies) {
    std::string long_name;
    // Each of these letters takes two bytes in UTF-8, so the name has 120 characters but 240 bytes
    // and must still pass; one more letter is too long.
    for (int i = 0; i < 120; ++i)
        long_name += "\u00e9";
    struct NameCase {
        std::string name;
        std::string message; // empty: accepted
    };
    // The last name holds a space, a tab and the wide space U+3000. All three count as blank, so
    // nothing is left after trimming.
    std::vector<NameCase> names = {
        {long_name, ""},
        {long_name + "e", "project name is too long"},
        {"a/b", "project name must not contain / or \\"},
        {"a\\b", "project name must not contain / or \\"},
        {" \t\u3000", "project name is empty"},
    };
    for (const auto& c : names) {
        auto checked = validate_project_name(c.name);
        if (c.message.empty()) {
            EXPECT_TRUE(checked);
            continue;
        }
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), sync_error_invalid_response(c.message).error());
    }
    // A message ending in ": " is compared as a prefix. The project name is set for accepted
    // replies, those with an empty kind.
    struct ReplyCase {
        Json fault;
        std::string kind;
        std::string message;
        std::string project_name = "";
    };
    // A creation accepts both 200 and 201. The name in the reply wins; if it is missing or null,
    // the trimmed name that was sent is used. An id given twice makes the reply invalid instead of
    // letting one of the two win.
    std::vector<ReplyCase> replies = {
        {{{"status", 200}, {"body", R"({"id":"n1","lastModified":5})"}}, "", "", "Paper"},
        {{{"status", 201}, {"body", R"({"id":"n1","name":null,"lastModified":5})"}},
         "",
         "",
         "Paper"},
        {{{"status", 201}, {"body", R"({"id":"n1","name":"Stored","lastModified":5})"}},
         "",
         "",
         "Stored"},
        {{{"status", 201}, {"body", R"({"id":"n1","lastModified":1.5})"}},
         "invalidResponse",
         "invalid create response: "},
        {{{"status", 201}, {"body", R"({"id":"n1","lastModified":"5"})"}},
         "invalidResponse",
         "invalid create response: "},
        {{{"status", 201}, {"body", R"({"lastModified":5})"}},
         "invalidResponse",
         "invalid create response: "},
        {{{"status", 201}, {"body", R"({"id":"a","id":"b","lastModified":5})"}},
         "invalidResponse",
         "invalid create response: "},
        {{{"status", 400}, {"body", R"({"message":""})"}}, "http", ""},
        {{{"status", 400}, {"body", "oops"}}, "http", "server rejected the project (400)"},
        {{{"status", 413}}, "http", "zip file too large"},
        {{{"status", 401}}, "auth", k_invalid_api_key_message},
        {{{"status", 403}}, "http", "no permission to create projects with this key"},
        {{{"status", 404}}, "http", "project creation is not available on this server"},
        {{{"status", 204}}, "server", "server returned 204"},
        {{{"status", 418}}, "server", "server returned 418"},
    };
    for (const auto& c : replies) {
        SCOPED_TRACE(c.fault.dump());
        server.set_faults({{"create", c.fault}});
        fs::remove(project / ".quillora-sync.json");
        auto result =
            create_project(server.url(), "test-key", " Paper ", project.string(), nullptr);
        if (c.kind.empty()) {
            ASSERT_TRUE(result) << result.error().message;
            EXPECT_EQ(result->project_name, c.project_name);
            EXPECT_EQ(read_sync_metadata(project)->name, c.project_name);
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind);
        // What follows the colon depends on how reading the body failed, so just the start is
        // fixed.
        if (c.message.ends_with(": "))
            EXPECT_TRUE(result.error().message.starts_with(c.message)) << result.error().message;
        else
            EXPECT_EQ(result.error().message, c.message);
        EXPECT_FALSE(fs::exists(project / ".quillora-sync.json"));
    }
    EXPECT_TRUE(testing::temp_files_with_prefix("quillora-create-Paper-").empty());
}

// Several calls are wrong in more than one argument, which pins the order of the checks: key, then
// URL, then folder, then name.
TEST_F(Upload, CreationArgumentOrder) {
    EXPECT_EQ(create_project(" ", " ", "x", project.string(), nullptr).error().kind, "auth");
    EXPECT_EQ(create_project(" // ", "k", "", project.string(), nullptr).error().message,
              "server URL is empty");
    EXPECT_EQ(
        create_project(server.url(), "k", "", (dir / "none").string(), nullptr).error().message,
        "project folder not found: " + (dir / "none").string());
    EXPECT_EQ(create_project(server.url(), "k", "", project.string(), nullptr).error().message,
              "project name is empty");
    EXPECT_TRUE(server.requests().empty());
}

} // namespace
} // namespace quillora::sync

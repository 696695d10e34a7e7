// The sync commands end to end through quillora-driver against the fake web service.
#include "tests/core/sync/sync_fixture.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::FakeSyncServer;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

const std::string k_key = "distinctive-key-Zq7xW19";

struct Outcome {
    Json answer;
    std::vector<Json> events;
    // The same lines with their keys in the order the driver wrote them.
    OrderedJson ordered_answer;
    std::vector<OrderedJson> ordered_events;
};

// Runs one command through the driver; gives its answer line and the events printed.
Outcome drive(const fs::path& root, const std::string& command, const Json& args,
              std::string& all_output) {
    Json request = {{"id", 1}, {"command", command}, {"args", args}};
    auto run = testing::run_driver(root, request.dump() + "\n");
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    Outcome outcome;
    for (std::size_t i = 0; i < run.lines.size(); ++i) {
        const Json& line = run.lines[i];
        all_output += line.dump() + "\n";
        if (line.contains("event")) {
            outcome.events.push_back(line);
            outcome.ordered_events.push_back(run.ordered_lines[i]);
        } else {
            outcome.answer = line;
            outcome.ordered_answer = run.ordered_lines[i];
        }
    }
    all_output += run.stderr_text;
    return outcome;
}

// The stages of the progress events in order, repeats in a row counted once; every payload's
// keys stand in the record's order.
std::vector<std::string> stages(const Outcome& outcome) {
    std::vector<std::string> stages;
    for (const auto& event : outcome.ordered_events) {
        EXPECT_EQ(event["event"], "quillora-sync-progress");
        EXPECT_EQ(testing::key_order(event["payload"]),
                  (std::vector<std::string>{"stage", "received", "total"}));
        std::string stage = event["payload"]["stage"];
        if (stages.empty() || stages.back() != stage)
            stages.push_back(stage);
    }
    return stages;
}

bool tree_mentions(const fs::path& folder, const std::string& text) {
    for (auto it = fs::recursive_directory_iterator(folder);
         it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename().string().find(text) != std::string::npos)
            return true;
        if (it->is_regular_file() && !it->is_symlink() &&
            read_text(it->path()).find(text) != std::string::npos)
            return true;
    }
    return false;
}

TEST(SyncThroughTheDriver, ListDownloadLinkUploadCreateAndCopies) {
    TempDir dir;
    FakeSyncServer server(dir / "server", {"--key", k_key});
    write_text(dir / "seed/main.tex", "hello");
    write_text(dir / "seed/sec/a.tex", "a");
    testing::zip_folder(dir / "seed", dir / "seed.zip");
    server.add_project("w1", "Web Paper", 500, dir / "seed.zip");
    auto home = dir / "driver";
    auto destination = dir / "projects";
    std::string output;

    auto listed = drive(home, "quillora_list_projects",
                        {{"serverUrl", server.url()}, {"apiKey", k_key}}, output);
    EXPECT_EQ(listed.answer["ok"],
              Json::parse(R"([{"id":"w1","lastModified":500,"name":"Web Paper"}])"));

    auto bad_key = drive(home, "quillora_list_projects",
                         {{"serverUrl", server.url()}, {"apiKey", "nope"}}, output);
    EXPECT_EQ(bad_key.answer["error"]["kind"], "auth");
    EXPECT_TRUE(bad_key.answer["error"]["status"].is_null());
    EXPECT_EQ(testing::key_order(bad_key.ordered_answer["error"]),
              (std::vector<std::string>{"kind", "status", "message"}));

    auto none = drive(home, "quillora_find_local_copies",
                      {{"serverUrl", server.url()},
                       {"projectId", "w1"},
                       {"projectName", "Web Paper"},
                       {"destinationDir", destination.string()},
                       {"searchDirs", Json::array()}},
                      output);
    EXPECT_EQ(none.answer["ok"], Json::array());

    auto downloaded = drive(home, "quillora_download_project",
                            {{"serverUrl", server.url()},
                             {"apiKey", k_key},
                             {"projectId", "w1"},
                             {"destinationDir", destination.string()}},
                            output);
    auto folder = destination / "Web Paper";
    EXPECT_EQ(downloaded.answer["ok"], (Json{{"folder", folder.string()},
                                             {"projectName", "Web Paper"},
                                             {"lastModified", 500},
                                             {"fileCount", 2}}));
    EXPECT_EQ(stages(downloaded), (std::vector<std::string>{"download", "extract", "done"}));
    EXPECT_EQ(downloaded.ordered_events.back()["payload"].dump(),
              R"({"stage":"done","received":2,"total":2})");

    auto meta = drive(home, "quillora_sync_meta", {{"projectRoot", folder.string()}}, output);
    EXPECT_EQ(meta.answer["ok"]["projectId"], "w1");
    EXPECT_EQ(meta.answer["ok"]["baseLastModified"], 500);

    auto copies = drive(home, "quillora_find_local_copies",
                        {{"serverUrl", server.url()},
                         {"projectId", "w1"},
                         {"projectName", "Web Paper"},
                         {"destinationDir", destination.string()},
                         {"searchDirs", Json::array()}},
                        output);
    ASSERT_EQ(copies.answer["ok"].size(), 1u);
    EXPECT_EQ(copies.answer["ok"][0]["kind"], "sameProject");

    write_text(folder / "main.tex", "changed");
    auto uploaded = drive(home, "quillora_upload_project",
                          {{"serverUrl", server.url()},
                           {"apiKey", k_key},
                           {"projectId", "w1"},
                           {"baseLastModified", 500},
                           {"projectRoot", folder.string()}},
                          output);
    ASSERT_TRUE(uploaded.answer.contains("ok")) << uploaded.answer.dump();
    EXPECT_EQ(stages(uploaded), (std::vector<std::string>{"pack", "upload", "done"}));
    auto conflict = drive(home, "quillora_upload_project",
                          {{"serverUrl", server.url()},
                           {"apiKey", k_key},
                           {"projectId", "w1"},
                           {"baseLastModified", 500},
                           {"projectRoot", folder.string()}},
                          output);
    EXPECT_EQ(conflict.answer["error"]["kind"], "conflict");
    EXPECT_EQ(conflict.answer["error"]["status"], 409);
    EXPECT_EQ(conflict.answer["error"]["currentLastModified"],
              uploaded.answer["ok"]["lastModified"]);
    EXPECT_EQ(testing::key_order(conflict.ordered_answer["error"]),
              (std::vector<std::string>{"kind", "status", "currentLastModified", "message"}));

    write_text(folder / "main.tex", "local edit to discard");
    auto redownloaded = drive(home, "quillora_redownload_project",
                              {{"serverUrl", server.url()},
                               {"apiKey", k_key},
                               {"projectId", "w1"},
                               {"projectRoot", folder.string()}},
                              output);
    EXPECT_EQ(redownloaded.answer["ok"]["fileCount"], 2);
    EXPECT_EQ(read_text(folder / "main.tex"), "changed");
    EXPECT_EQ(stages(redownloaded), (std::vector<std::string>{"download", "extract", "done"}));

    auto created = drive(home, "quillora_create_project",
                         {{"serverUrl", server.url()},
                          {"apiKey", k_key},
                          {"name", "Second"},
                          {"projectRoot", folder.string()}},
                         output);
    ASSERT_TRUE(created.answer.contains("ok")) << created.answer.dump();
    EXPECT_EQ(created.answer["ok"]["projectName"], "Second");

    auto unlinked =
        drive(home, "quillora_unlink_project", {{"projectRoot", folder.string()}}, output);
    EXPECT_EQ(unlinked.answer["ok"], true);
    auto missing =
        drive(home, "quillora_unlink_project", {{"projectRoot", (dir / "gone").string()}}, output);
    EXPECT_EQ(missing.ordered_answer["error"].dump(),
              (OrderedJson{{"kind", "io"},
                           {"status", nullptr},
                           {"message", "project folder not found: " + (dir / "gone").string()}})
                  .dump());
    auto bad_args = drive(home, "quillora_sync_meta", Json::object(), output);
    EXPECT_TRUE(bad_args.answer["error"].is_string());

    // The key shows in no answer, event, log line, file or file name.
    EXPECT_EQ(output.find(k_key), std::string::npos);
    EXPECT_FALSE(tree_mentions(destination, k_key));
    for (const char* folder : {"data", "home", "temp"})
        if (fs::exists(home / folder)) {
            EXPECT_FALSE(tree_mentions(home / folder, k_key)) << folder;
        }
    EXPECT_TRUE(testing::temp_files_with_prefix("quillora-sync-w1").empty());
    for (const auto& name : testing::temp_files_with_prefix("quillora-"))
        EXPECT_EQ(name.find(k_key), std::string::npos);
}

} // namespace
} // namespace quillora

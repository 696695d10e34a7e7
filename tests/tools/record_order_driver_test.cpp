// Event payloads and error values that are records reach the driver's output with their keys in
// the record's field order; the agent's messages, dynamic values, keep their keys sorted.
#include "tests/core/sync/sync_fixture.hpp"
#include "tests/support/driver_session.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

using testing::DriverSession;
using testing::key_order;
using Keys = std::vector<std::string>;

// The fake server is started with this key and sync_args sends the same one. The request with the
// unusable server address sends it too, so that only the address is wrong there.
const std::string k_key = "order-key";

// One driver session runs every command first, against a fake sync server and a loopback file
// server; the events and error values it wrote are then gathered into one table and compared with
// the expected key lists. The commands build on each other: the upload needs the downloaded
// folder, the conflict needs an upload before it, and the history steps need the registered
// project's id.
TEST(RecordOrderThroughTheDriver, EveryEventPayloadAndErrorValueKeepsItsFieldOrder) {
    testing::TempDir dir;
    testing::FakeSyncServer server(dir / "server", {"--key", k_key});
    testing::write_text(dir / "seed/main.tex", "hello");
    testing::zip_folder(dir / "seed", dir / "seed.zip");
    server.add_project("w1", "Web Paper", 500, dir / "seed.zip");
    testing::LoopbackServer files;
    files.server().Get("/setup.bin", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(5000, 'x'), "application/octet-stream");
    });
    files.start();
    testing::write_text(dir / "paper/main.tex", "\\documentclass{article}");
    std::filesystem::create_directories(dir / "driver");
    DriverSession driver(dir / "driver", {{}, testing::proxy_variables()});
    // Waits for the answer, then takes the same line in its ordered form, since the order of the
    // keys is what is tested. With no answer the expectation fails and an empty value is returned,
    // so the test runs on to the next check.
    auto answered = [&](const std::string& command, const Json& args) {
        int id = driver.send(command, args);
        EXPECT_TRUE(driver.wait_for_answer(id)) << command;
        auto line = driver.ordered_answer(id);
        return line ? *line : OrderedJson();
    };
    auto sync_args = [&](Json args) {
        args["serverUrl"] = server.url();
        args["apiKey"] = k_key;
        return args;
    };

    auto downloaded =
        answered("quillora_download_project",
                 sync_args({{"projectId", "w1"}, {"destinationDir", (dir / "web").string()}}));
    ASSERT_TRUE(downloaded.contains("ok")) << downloaded.dump();
    auto folder = downloaded["ok"]["folder"].get<std::string>();
    // The base 500 is the time the project was added with, so the first upload is accepted.
    // Sending the same arguments again, still with base 500, is then answered as a conflict with
    // status 409.
    Json upload =
        sync_args({{"projectId", "w1"}, {"baseLastModified", 500}, {"projectRoot", folder}});
    ASSERT_TRUE(answered("quillora_upload_project", upload).contains("ok"));
    auto conflict = answered("quillora_upload_project", upload);
    auto no_key =
        answered("quillora_list_projects", {{"serverUrl", server.url()}, {"apiKey", " "}});
    auto no_server = answered("quillora_list_projects", {{"serverUrl", " / "}, {"apiKey", k_key}});
    // The fault stays set for the rest of the test, so it comes after the download and the
    // uploads, which need a working server.
    server.set_faults({{"paged", {{"status", 500}}}});
    auto failing = answered("quillora_list_projects", sync_args(Json::object()));
    auto missing = answered("quillora_unlink_project", {{"projectRoot", (dir / "gone").string()}});
    auto fetched = answered("environment_download", {{"url", files.url("/setup.bin")},
                                                     {"destPath", (dir / "setup.bin").string()}});
    ASSERT_TRUE(fetched.contains("ok")) << fetched.dump();
    auto registered = answered("project_register", {{"root", (dir / "paper").string()}});
    ASSERT_TRUE(registered.contains("ok")) << registered.dump();
    std::string project_id = registered["ok"]["id"];
    // The answers of the two history operations are not checked here; their events are, at the
    // end: the first has a null warning, the second a text.
    answered("project_service",
             {{"projectId", project_id}, {"operation", "history_init"}, {"args", Json::object()}});
    answered(
        "project_service",
        {{"projectId", project_id}, {"operation", "history_snapshot"}, {"args", Json::object()}});

    // The payloads of one event name, or of one stage of it.
    auto payloads = [&](const std::string& name, const std::string& stage) {
        std::vector<OrderedJson> found;
        // An empty stage takes every payload of the event, as the history events need; a payload
        // without a stage counts as having an empty one.
        for (const auto& line : driver.ordered_events(name))
            if (stage.empty() || line["payload"].value("stage", "") == stage)
                found.push_back(line["payload"]);
        return found;
    };
    struct Case {
        std::string what;
        std::vector<OrderedJson> values;
        Keys keys;
    };
    const Keys progress = {"stage", "received", "total"};
    // Shares three keys with the sync progress, but the stage comes last here and first there, so
    // one list cannot serve both.
    const Keys download = {"url", "received", "total", "stage"};
    const Keys error = {"kind", "status", "message"};
    const Case cases[] = {
        {"sync progress: download", payloads("quillora-sync-progress", "download"), progress},
        {"sync progress: extract", payloads("quillora-sync-progress", "extract"), progress},
        {"sync progress: pack", payloads("quillora-sync-progress", "pack"), progress},
        {"sync progress: upload", payloads("quillora-sync-progress", "upload"), progress},
        {"sync progress: done", payloads("quillora-sync-progress", "done"), progress},
        {"installer download: download", payloads("environment-download-progress", "download"),
         download},
        {"installer download: done", payloads("environment-download-progress", "done"), download},
        {"history event", payloads("project-history", ""), {"projectId", "warning"}},
        {"sync error auth", {no_key["error"]}, error},
        {"sync error invalidResponse", {no_server["error"]}, error},
        {"sync error http with its status", {failing["error"]}, error},
        {"sync error io", {missing["error"]}, error},
        {"sync error conflict",
         {conflict["error"]},
         {"kind", "status", "currentLastModified", "message"}},
    };
    // The key lists are compared whole: a key that is missing, added or moved fails the case.
    for (const auto& [what, values, keys] : cases) {
        SCOPED_TRACE(what);
        // Without this a case whose event never came would pass, as the loop below would compare
        // nothing.
        ASSERT_FALSE(values.empty());
        for (const auto& value : values)
            EXPECT_EQ(key_order(value), keys) << value.dump();
    }
    // The history events of a success and of a failure (with its warning) alike.
    auto history = payloads("project-history", "");
    // Must hold before the two events are indexed.
    ASSERT_EQ(history.size(), 2u);
    EXPECT_TRUE(history[0]["warning"].is_null()) << history[0].dump();
    EXPECT_TRUE(history[1]["warning"].is_string());
    // The status the fault was set to, passed on in the error value.
    EXPECT_EQ(failing["error"]["status"], 500);
    EXPECT_EQ(conflict["error"]["status"], 409);
    // The answer line itself keeps "id" first and the error value whole.
    EXPECT_EQ(key_order(no_key), (Keys{"id", "error"}));
}

} // namespace
} // namespace quillora

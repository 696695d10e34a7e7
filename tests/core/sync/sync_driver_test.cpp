// The sync commands end to end through quillora-driver against the fake web service.
#include "core/sync/sync_link.hpp"
#include "tests/core/sync/raw_zip.hpp"
#include "tests/core/sync/sync_fixture.hpp"
#include "tests/core/sync/sync_paths.hpp"
#include "tests/support/driver_session.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::entry_with_prefix;
using testing::FakeSyncServer;
using testing::read_text;
using testing::swap_for_link;
using testing::TempDir;
using testing::write_text;

// A long, unusual string, so that a search for it in output, file names and file contents finds a
// real leak and not a chance match.
const std::string k_key = "distinctive-key-Zq7xW19";

// One command's result. Both drive overloads sort lines by their "event" key; the answer stays a
// default Json when no answer came, so callers check it for "ok" or "error" before relying on it.
struct Outcome {
    Json answer;
    std::vector<Json> events;
    // The same lines with their keys in the order the driver wrote them.
    OrderedJson ordered_answer;
    // Filled in step with events: index i in both vectors is the same line.
    std::vector<OrderedJson> ordered_events;
};

// Runs one command through the driver; gives its answer line and the events printed.
Outcome drive(const fs::path& root, const std::string& command, const Json& args,
              std::string& all_output, const std::vector<std::string>& extra_args = {}) {
    // The id can be fixed at 1 because this overload starts a driver of its own for a single
    // request, so no other answer has to be told apart.
    Json request = {{"id", 1}, {"command", command}, {"args", args}};
    auto run = testing::run_driver(root, request.dump() + "\n", extra_args);
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    Outcome outcome;
    for (std::size_t i = 0; i < run.lines.size(); ++i) {
        const Json& line = run.lines[i];
        // all_output grows across calls and is never cleared here, so a test can run several
        // commands and then search everything they printed at once.
        all_output += line.dump() + "\n";
        if (line.contains("event")) {
            outcome.events.push_back(line);
            outcome.ordered_events.push_back(run.ordered_lines[i]);
        } else {
            // A line without "event" is taken as the answer; with one request there should be one
            // such line, and a later one would replace it.
            outcome.answer = line;
            outcome.ordered_answer = run.ordered_lines[i];
        }
    }
    all_output += run.stderr_text;
    return outcome;
}

// Runs one command through a running driver; gives its answer line and the events printed
// between the request and its answer.
Outcome drive(testing::DriverSession& driver, const std::string& command, const Json& args,
              std::string& all_output) {
    const std::string progress = "quillora-sync-progress";
    // The session keeps the lines of earlier commands, so the current count marks where this
    // command's lines start. It has to be read before the request is sent, or this command's own
    // lines could fall in front of the mark.
    std::size_t first = driver.lines().size();
    std::size_t progress_before = 0;
    // ordered_events(progress) below covers the whole session, not just this command. This count
    // is the offset into it: if earlier commands printed 4 progress events, this command's first
    // one is ordered_progress[4].
    for (std::size_t i = 0; i < first; ++i)
        progress_before += driver.lines()[i].value("event", "") == progress ? 1 : 0;
    int id = driver.send(command, args);
    Outcome outcome;
    // The answer is matched by id, not by position as in the overload above, since one session
    // answers many requests.
    auto answer = driver.wait_for_answer(id);
    EXPECT_TRUE(answer) << command << ": " << driver.stderr_text();
    // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded
    // above and an empty Outcome goes back instead of dereferencing a missing answer.
    if (!answer)
        return outcome;
    // Fetched after the answer has arrived, so that it already holds this command's progress
    // events as well as the earlier ones.
    auto ordered_progress = driver.ordered_events(progress);
    for (std::size_t i = first; i < driver.lines().size(); ++i) {
        const Json& line = driver.lines()[i];
        // The answer line lies in this range too, so it is logged here although it has no "event"
        // and is stored only after the loop. Stderr is not added in this overload; the caller
        // appends it once the driver has exited.
        all_output += line.dump() + "\n";
        if (line.contains("event")) {
            outcome.events.push_back(line);
            // Each progress event takes the next entry of the ordered list and moves the offset
            // on. An event of another name is parsed again from the Json, which keeps both vectors
            // the same length but gives it the Json's key order, not the driver's.
            outcome.ordered_events.push_back(line["event"] == progress
                                                 ? ordered_progress[progress_before++]
                                                 : OrderedJson::parse(line.dump()));
        }
    }
    outcome.answer = *answer;
    outcome.ordered_answer = *driver.ordered_answer(id);
    return outcome;
}

// The stages of the progress events in order, repeats in a row counted once; every payload's
// keys stand in the record's order.
std::vector<std::string> stages(const Outcome& outcome) {
    std::vector<std::string> stages;
    for (const auto& event : outcome.ordered_events) {
        // An event of another name fails the test here, so calling stages also checks that the
        // command printed nothing but progress events.
        EXPECT_EQ(event["event"], "quillora-sync-progress");
        EXPECT_EQ(testing::key_order(event["payload"]),
                  (std::vector<std::string>{"stage", "received", "total"}));
        std::string stage = event["payload"]["stage"];
        // Only neighbours are merged: download, download, extract, done gives download, extract,
        // done, while download, extract, download would keep all three and so show a stage that
        // went backwards.
        if (stages.empty() || stages.back() != stage)
            stages.push_back(stage);
    }
    return stages;
}

// Looks for the text in the names of files and folders and in the contents of regular files. The
// iterator throws when the folder does not exist, so callers check that first where it may be
// absent.
bool tree_mentions(const fs::path& folder, const std::string& text) {
    for (auto it = fs::recursive_directory_iterator(folder);
         it != fs::recursive_directory_iterator(); ++it) {
        if (it->path().filename().string().find(text) != std::string::npos)
            return true;
        // is_regular_file follows a link to its target, so the is_symlink test is what keeps files
        // reached through links out of the content search; the link's own name has been checked
        // above.
        if (it->is_regular_file() && !it->is_symlink() &&
            read_text(it->path()).find(text) != std::string::npos)
            return true;
    }
    return false;
}

// The steps build on each other and cannot be reordered: the download creates the folder and its
// link, the first upload makes base 500 stale for the second, the re-download brings back what
// that upload stored, and unlinking comes last.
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
    // One driver serves every command, as it serves a window.
    fs::create_directories(home);
    testing::DriverSession driver(home);

    auto listed = drive(driver, "quillora_list_projects",
                        {{"serverUrl", server.url()}, {"apiKey", k_key}}, output);
    EXPECT_EQ(listed.answer["ok"],
              Json::parse(R"([{"id":"w1","lastModified":500,"name":"Web Paper"}])"));

    // A wrong key is reported by kind "auth" with a null status. The status key must still be
    // there, which the key order check on the ordered answer proves.
    auto bad_key = drive(driver, "quillora_list_projects",
                         {{"serverUrl", server.url()}, {"apiKey", "nope"}}, output);
    EXPECT_EQ(bad_key.answer["error"]["kind"], "auth");
    EXPECT_TRUE(bad_key.answer["error"]["status"].is_null());
    EXPECT_EQ(testing::key_order(bad_key.ordered_answer["error"]),
              (std::vector<std::string>{"kind", "status", "message"}));

    // Nothing has created the destination folder at this point, so the search must answer a folder
    // that does not exist with an empty list and not an error. The same query is repeated after
    // the download and then finds one copy.
    auto none = drive(driver, "quillora_find_local_copies",
                      {{"serverUrl", server.url()},
                       {"projectId", "w1"},
                       {"projectName", "Web Paper"},
                       {"destinationDir", destination.string()},
                       {"searchDirs", Json::array()}},
                      output);
    EXPECT_EQ(none.answer["ok"], Json::array());

    auto downloaded = drive(driver, "quillora_download_project",
                            {{"serverUrl", server.url()},
                             {"apiKey", k_key},
                             {"projectId", "w1"},
                             {"destinationDir", destination.string()}},
                            output);
    auto folder = destination / "Web Paper";
    // fileCount is 2 for main.tex and sec/a.tex; the link file that the download adds to the
    // folder is not counted.
    EXPECT_EQ(downloaded.answer["ok"], (Json{{"folder", folder.string()},
                                             {"projectName", "Web Paper"},
                                             {"lastModified", 500},
                                             {"fileCount", 2}}));
    EXPECT_EQ(stages(downloaded), (std::vector<std::string>{"download", "extract", "done"}));
    // Comparing the dumped text fixes the values and the key order together; in the last event
    // both received and total are 2.
    EXPECT_EQ(downloaded.ordered_events.back()["payload"].dump(),
              R"({"stage":"done","received":2,"total":2})");

    // The download wrote the link, and its base is the server's lastModified, 500. That is the
    // value the upload below passes as baseLastModified.
    auto meta = drive(driver, "quillora_sync_meta", {{"projectRoot", folder.string()}}, output);
    EXPECT_EQ(meta.answer["ok"]["projectId"], "w1");
    EXPECT_EQ(meta.answer["ok"]["baseLastModified"], 500);

    auto copies = drive(driver, "quillora_find_local_copies",
                        {{"serverUrl", server.url()},
                         {"projectId", "w1"},
                         {"projectName", "Web Paper"},
                         {"destinationDir", destination.string()},
                         {"searchDirs", Json::array()}},
                        output);
    ASSERT_EQ(copies.answer["ok"].size(), 1u);
    EXPECT_EQ(copies.answer["ok"][0]["kind"], "sameProject");

    write_text(folder / "main.tex", "changed");
    auto uploaded = drive(driver, "quillora_upload_project",
                          {{"serverUrl", server.url()},
                           {"apiKey", k_key},
                           {"projectId", "w1"},
                           {"baseLastModified", 500},
                           {"projectRoot", folder.string()}},
                          output);
    ASSERT_TRUE(uploaded.answer.contains("ok")) << uploaded.answer.dump();
    EXPECT_EQ(stages(uploaded), (std::vector<std::string>{"pack", "upload", "done"}));
    // The same base is sent again on purpose. The first upload moved the project's lastModified
    // on, so 500 is now out of date and the server refuses with 409; the error hands back the
    // current value, which must equal the one the first upload returned.
    auto conflict = drive(driver, "quillora_upload_project",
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

    // This edit is never uploaded, so the re-download must overwrite it with "changed", the text
    // the successful upload stored, and not with the seed's "hello".
    write_text(folder / "main.tex", "local edit to discard");
    auto redownloaded = drive(driver, "quillora_redownload_project",
                              {{"serverUrl", server.url()},
                               {"apiKey", k_key},
                               {"projectId", "w1"},
                               {"projectRoot", folder.string()}},
                              output);
    EXPECT_EQ(redownloaded.answer["ok"]["fileCount"], 2);
    EXPECT_EQ(read_text(folder / "main.tex"), "changed");
    EXPECT_EQ(stages(redownloaded), (std::vector<std::string>{"download", "extract", "done"}));

    // The folder is still linked to w1 here, so this also checks that a linked folder can be
    // uploaded as a new project.
    auto created = drive(driver, "quillora_create_project",
                         {{"serverUrl", server.url()},
                          {"apiKey", k_key},
                          {"name", "Second"},
                          {"projectRoot", folder.string()}},
                         output);
    ASSERT_TRUE(created.answer.contains("ok")) << created.answer.dump();
    EXPECT_EQ(created.answer["ok"]["projectName"], "Second");

    auto unlinked =
        drive(driver, "quillora_unlink_project", {{"projectRoot", folder.string()}}, output);
    EXPECT_EQ(unlinked.answer["ok"], true);
    auto missing = drive(driver, "quillora_unlink_project",
                         {{"projectRoot", (dir / "gone").string()}}, output);
    // The full text is compared, so an extra key, a missing one or another order fails. An error
    // that comes from the disk and not from a server reply has a null status.
    EXPECT_EQ(missing.ordered_answer["error"].dump(),
              (OrderedJson{{"kind", "io"},
                           {"status", nullptr},
                           {"message", "project folder not found: " + (dir / "gone").string()}})
                  .dump());
    // With projectRoot left out, the error is a plain string, unlike the objects with a kind that
    // failing sync commands give.
    auto bad_args = drive(driver, "quillora_sync_meta", Json::object(), output);
    EXPECT_TRUE(bad_args.answer["error"].is_string());

    // The end of input is what lets the driver exit. Its stderr and its files are searched only
    // after that, when nothing more can be added to them.
    driver.close_input();
    EXPECT_EQ(driver.wait_exit(), 0) << driver.stderr_text();
    output += driver.stderr_text();
    // The key shows in no answer, event, log line, file or file name.
    EXPECT_EQ(output.find(k_key), std::string::npos);
    EXPECT_FALSE(tree_mentions(destination, k_key));
    // These folders may not exist for a given run, and tree_mentions throws on a missing one,
    // hence the exists test.
    for (const char* folder : {"data", "home", "temp"})
        if (fs::exists(home / folder)) {
            EXPECT_FALSE(tree_mentions(home / folder, k_key)) << folder;
        }
    EXPECT_TRUE(testing::temp_files_with_prefix("quillora-sync-w1").empty());
    for (const auto& name : testing::temp_files_with_prefix("quillora-"))
        EXPECT_EQ(name.find(k_key), std::string::npos);
}

// Names from several scripts, as Python's zipfile writes them (UTF-8 flag set), come down whole;
// an uploaded folder comes back byte for byte, names included.
TEST(SyncThroughTheDriver, NamesInEveryScriptSurviveDownloadAndUpload) {
    TempDir dir;
    FakeSyncServer server(dir / "server", {"--key", k_key});
    // The names are spelled as UTF-8 bytes so that the source file's encoding plays no part. The
    // third is split into two literals because a hex escape takes in all hex digits that follow:
    // in "\x9cber" it would swallow the b and the e.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"main.tex", "main"},
        {"r\xc3\xa9sum\xc3\xa9/\xc3\xa9.tex", "french"},
        {"\xc3\x9c"
         "ber.tex",
         "german"},
        {"\xd0\xa0\xd1\x83\xd1\x81.tex", "russian"},
        {"\xe4\xb8\xad\xe6\x96\x87/\xe8\xae\xba\xe6\x96\x87.tex", "chinese"},
    };
    testing::python_zip(dir / "seed.zip", files);
    server.add_project("u1", "Scripts", 100, dir / "seed.zip");
    auto home = dir / "driver";
    auto destination = dir / "projects";
    std::string output;
    Json download_args = {{"serverUrl", server.url()},
                          {"apiKey", k_key},
                          {"projectId", "u1"},
                          {"destinationDir", destination.string()}};

    // This test uses the overload that starts a new driver for each command; what carries over
    // between them is the shared home folder, the projects on disk and the server.
    auto downloaded = drive(home, "quillora_download_project", download_args, output);
    ASSERT_TRUE(downloaded.answer.contains("ok")) << downloaded.answer.dump();
    EXPECT_EQ(downloaded.answer["ok"]["fileCount"], files.size());
    auto folder = destination / "Scripts";
    // The link file is not part of the zip, so it has to go before the tree can equal the list of
    // files.
    fs::remove(folder / ".quillora-sync.json");
    auto sorted = files;
    std::ranges::sort(sorted);
    EXPECT_EQ(testing::tree_files(folder), sorted);

    // Upload a folder with more names (one decomposed, one composed), then download it again.
    write_text(folder / "e\xcc\x81.tex", "decomposed");
    // This name and the one above look the same on screen but differ in bytes, e plus a combining
    // accent against a single character. They are two files, and neither the upload nor the
    // download may normalise one into the other.
    write_text(folder / "\xc3\xa9.tex", "composed");
    write_text(folder / "\xd7\xa2\xd7\x91/\xe6\x97\xa5\xe6\x9c\xac.bib", "hebrew and japanese");
    // Taken after the link file was removed, so it holds the 5 downloaded files and the 3 new
    // ones, and both file counts below must be 8.
    auto before = testing::tree_files(folder);
    auto uploaded = drive(home, "quillora_upload_project",
                          {{"serverUrl", server.url()},
                           {"apiKey", k_key},
                           {"projectId", "u1"},
                           {"baseLastModified", 100},
                           {"projectRoot", folder.string()}},
                          output);
    ASSERT_TRUE(uploaded.answer.contains("ok")) << uploaded.answer.dump();
    EXPECT_EQ(uploaded.answer["ok"]["fileCount"], before.size());
    // The arguments are the same as for the first download and "Scripts" still exists, so this
    // copy must land beside it as "Scripts (2)" and leave the first folder alone.
    auto again = drive(home, "quillora_download_project", download_args, output);
    ASSERT_TRUE(again.answer.contains("ok")) << again.answer.dump();
    EXPECT_EQ(again.answer["ok"]["fileCount"], before.size());
    auto second = destination / "Scripts (2)";
    fs::remove(second / ".quillora-sync.json");
    EXPECT_EQ(testing::tree_files(second), before);
}

// A zip from an older Windows archiver stores names in code page 437 without the UTF-8 flag:
// every file comes down under its own name. Names that cannot be told apart once decoded refuse
// the download, naming both entries, and leave nothing behind.
TEST(SyncThroughTheDriver, LegacyNamesComeDownWholeAndCollisionsRefuseTheDownload) {
    TempDir dir;
    FakeSyncServer server(dir / "server", {"--key", k_key});
    // No flags are given, so the high bytes are read as code page 437: 0x84 and 0x94 are the two
    // umlauts, 0xfe is a black square and 0xff a no-break space. A reader that replaced unknown
    // bytes would merge names that differ only there.
    write_text(dir / "legacy.zip", testing::raw_zip({{"main.tex", "main"},
                                                     {"Kapitel\x84.tex", "a-umlaut"},
                                                     {"Kapitel\x94.tex", "o-umlaut"},
                                                     {"d\xfe.tex", "chapter one"},
                                                     {"d\xff.tex", "chapter two"}}));
    server.add_project("cp", "Legacy", 1, dir / "legacy.zip");
    // Flag 0x800 declares the names to be UTF-8, but a lone 0x84 or 0x94 is not valid UTF-8. The
    // two names differ in that byte alone, so nothing is left to tell them apart after decoding.
    write_text(dir / "clash.zip", testing::raw_zip({{"Kapitel\x84.tex", "a-umlaut", 0x800},
                                                    {"Kapitel\x94.tex", "o-umlaut", 0x800}}));
    server.add_project("clash", "Clash", 1, dir / "clash.zip");
    auto home = dir / "driver";
    std::string output;
    // Each download gets its own destination, so the check that "b" is empty concerns the refused
    // one only.
    auto args = [&](const std::string& id, const fs::path& destination) {
        return Json{{"serverUrl", server.url()},
                    {"apiKey", k_key},
                    {"projectId", id},
                    {"destinationDir", destination.string()}};
    };

    auto legacy = drive(home, "quillora_download_project", args("cp", dir / "a"), output);
    ASSERT_TRUE(legacy.answer.contains("ok")) << legacy.answer.dump();
    EXPECT_EQ(legacy.answer["ok"]["fileCount"], 5);
    auto folder = dir / "a" / "Legacy";
    fs::remove(folder / ".quillora-sync.json");
    // The list is in byte order: capital K comes before d, and U+00A0 encodes to smaller bytes
    // than U+25A0, which is why "chapter two" stands before "chapter one".
    EXPECT_EQ(testing::tree_files(folder),
              (std::vector<std::pair<std::string, std::string>>{{"Kapitel\u00e4.tex", "a-umlaut"},
                                                                {"Kapitel\u00f6.tex", "o-umlaut"},
                                                                {"d\u00a0.tex", "chapter two"},
                                                                {"d\u25a0.tex", "chapter one"},
                                                                {"main.tex", "main"}}));

    auto clash = drive(home, "quillora_download_project", args("clash", dir / "b"), output);
    ASSERT_TRUE(clash.answer.contains("error")) << clash.answer.dump();
    EXPECT_EQ(clash.answer["error"]["kind"], "invalidResponse");
    std::string message = clash.answer["error"]["message"];
    EXPECT_TRUE(message.starts_with("invalid zip from server: ")) << message;
    // The message shows the raw byte as a backslash escape, so the two entries stay
    // distinguishable in it although their decoded names are not.
    EXPECT_NE(message.find("Kapitel\\x84.tex"), std::string::npos) << message;
    EXPECT_NE(message.find("Kapitel\\x94.tex"), std::string::npos) << message;
    // is_empty throws on a missing path, so this also requires that the destination folder itself
    // is still there.
    EXPECT_TRUE(fs::is_empty(dir / "b"));
    EXPECT_TRUE(testing::temp_files_with_prefix("quillora-sync-clash-").empty());
}

// Two downloads of one project into one folder, sent together: both succeed, each in a folder of
// its own with every file and its link, and no temporary zip stays behind. Ten such pairs, each
// into a folder of its own, go to one driver (a start of the sanitized driver costs more than the
// downloads): the two of a pair are sent one after the other, so they run at once.
TEST(SyncThroughTheDriver, TwoDownloadsAtOnceIntoOneFolderBothSucceed) {
    TempDir dir;
    FakeSyncServer server(dir / "server", {"--key", k_key});
    write_text(dir / "seed/main.tex", "hello");
    write_text(dir / "seed/sec/a.tex", "a");
    testing::zip_folder(dir / "seed", dir / "seed.zip");
    server.add_project("same-ms", "P", 7, dir / "seed.zip");
    constexpr int k_rounds = 10;
    auto destination = [&](int round) { return dir / ("round-" + std::to_string(round)); };
    std::string input;
    for (int round = 0; round < k_rounds; ++round) {
        Json args = {{"serverUrl", server.url()},
                     {"apiKey", k_key},
                     {"projectId", "same-ms"},
                     {"destinationDir", destination(round).string()}};
        // Round r uses ids 2r+1 and 2r+2: round 0 has 1 and 2, round 9 has 19 and 20. The loop
        // over the answers turns this back into a round.
        for (int id : {2 * round + 1, 2 * round + 2})
            input += Json({{"id", id}, {"command", "quillora_download_project"}, {"args", args}})
                         .dump() +
                     "\n";
    }
    auto run = testing::run_driver(dir / "driver", input);
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    std::vector<std::vector<std::string>> folders(k_rounds);
    for (const auto& line : run.lines) {
        if (line.contains("event"))
            continue;
        ASSERT_TRUE(line.contains("ok")) << line.dump();
        EXPECT_EQ(line["ok"]["fileCount"], 2);
        // Answers may come in any order, so the round is worked out from the id: 19 and 20 both
        // give 9 by integer division.
        int round = (line["id"].get<int>() - 1) / 2;
        // Checked before the value is used as an index into folders.
        ASSERT_TRUE(round >= 0 && round < k_rounds) << line.dump();
        fs::path folder(line["ok"]["folder"].get<std::string>());
        EXPECT_EQ(folder.parent_path(), destination(round)) << line.dump();
        folders[round].push_back(folder.filename());
    }
    for (int round = 0; round < k_rounds; ++round) {
        SCOPED_TRACE(round);
        // Either of the two downloads may get the plain name, so the names are sorted first; "P"
        // sorts before "P (2)" because it is its prefix. A lost answer or a folder used twice
        // fails the comparison below.
        std::ranges::sort(folders[round]);
        EXPECT_EQ(folders[round], (std::vector<std::string>{"P", "P (2)"}));
        for (const auto& name : folders[round]) {
            EXPECT_EQ(read_text(destination(round) / name / "main.tex"), "hello");
            EXPECT_EQ(read_text(destination(round) / name / "sec/a.tex"), "a");
            auto link = Json::parse(read_text(destination(round) / name / ".quillora-sync.json"));
            EXPECT_EQ(link["projectId"], "same-ms");
        }
    }
    EXPECT_TRUE(testing::temp_files_with_prefix("quillora-sync-same-ms").empty());
}

} // namespace
} // namespace quillora

namespace quillora {
namespace {

// Lets another "program" change the disk while the driver waits at a sync step (its pause
// flags): once the driver says it has paused, runs `interfere` and lets it go on.
class PausedDriver {
  public:
    // The two sides talk through files in this folder: "paused" appears when the driver waits, and
    // "resume" lets it go on. The folder is made before the thread starts, and the object must
    // exist before the driver is run, so that the helper is already watching.
    PausedDriver(fs::path folder, std::function<void()> interfere) : m_folder(std::move(folder)) {
        fs::create_directories(m_folder);
        m_thread = std::thread([this, interfere = std::move(interfere)] {
            // The limit ends the wait when the driver never reaches the step, so the test fails
            // instead of hanging.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!fs::exists(m_folder / "paused") && !m_finished &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // The loop can also end through the time limit or finish, so the file is looked for
            // again and the change is made only if the driver really paused.
            if (fs::exists(m_folder / "paused")) {
                // Runs on the helper thread while the test waits in drive, and completes before
                // "resume" is written, so the driver goes on only once the change is fully on
                // disk.
                interfere();
                m_interfered = true;
            }
            // Written even when no pause was seen, so that a driver arriving late at the step is
            // not left waiting.
            write_text(m_folder / "resume", "");
        });
    }
    // Destroying a thread that can still be joined ends the program. Joining here covers tests
    // that return early from an ASSERT, and it also ends the helper before the test's locals that
    // `interfere` refers to are gone.
    ~PausedDriver() { finish(); }
    // The helper thread holds `this`, so a copy would leave it working on the wrong object.
    PausedDriver(const PausedDriver&) = delete;
    PausedDriver& operator=(const PausedDriver&) = delete;

    std::vector<std::string> flags(const std::string& step) const {
        return {"--pause-at", step, "--pause-folder", m_folder.string()};
    }
    // Waits for the helper thread; true when the driver paused and the change was made.
    bool finish() {
        // Makes the helper stop waiting, so call this after drive has returned; earlier, it could
        // end the wait before the driver has paused. A second call, such as the destructor's,
        // finds nothing to join.
        m_finished = true;
        if (m_thread.joinable())
            m_thread.join();
        return m_interfered;
    }

  private:
    fs::path m_folder;
    // Atomic because the helper thread and the test thread use these flags at the same time
    // without a lock.
    std::atomic<bool> m_finished = false;
    std::atomic<bool> m_interfered = false;
    std::thread m_thread;
};

// The backup or staging folder of a re-download, or the new folder of a download, swapped for a
// link to an outside folder while the command runs: nothing moves out of the project or in,
// nothing is written through the link, and the command fails.
TEST(SyncThroughTheDriver, FoldersSwappedForLinksMoveNothingAndFail) {
    TempDir dir;
    FakeSyncServer server(dir / "server", {"--key", k_key});
    write_text(dir / "seed/main.tex", "new main");
    write_text(dir / "seed/sec/a.tex", "new a");
    testing::zip_folder(dir / "seed", dir / "seed.zip");
    server.add_project("w1", "Web Paper", 500, dir / "seed.zip");
    auto outside = dir / "outside";
    write_text(outside / "secret.txt", "outside secret");
    // The outside folder gets a link file of its own with other values, so a link file written
    // through the swapped folder would change outside_files and be noticed.
    ASSERT_TRUE(sync::write_sync_metadata(outside, sync::SyncMeta{"https://x", "o", "O", 1, 2}));
    auto outside_files = testing::tree_files(outside);

    struct Case {
        std::string name;
        std::string step;
        std::string swapped_prefix; // the entry of the project swapped; empty: the project
    };
    // The first two cases pause at the same step, where both the backup and the staging folder
    // already exist in the project; they differ only in which of the two is swapped.
    const Case cases[] = {
        {"backup swapped", "redownload-backup", ".quillora-backup-"},
        {"staging swapped", "redownload-backup", ".quillora-staging-"},
        {"download folder swapped", "extract-file", ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        // A separate root per case also separates the pause folders; a "resume" file left from the
        // case before would let the next driver run on before the swap.
        auto root = dir / ("case-" + std::to_string(i));
        auto project = root / "project";
        auto destination = root / "projects";
        write_text(project / "main.tex", "old main");
        write_text(project / "notes/old.tex", "old notes");
        write_text(project / "refs.bib", "old refs");
        ASSERT_TRUE(
            sync::write_sync_metadata(project, sync::SyncMeta{"https://old", "w1", "Old", 1, 2}));
        auto before = testing::tree_files(project);
        bool download = c.swapped_prefix.empty();
        // swap_for_link moves the real folder to "aside" and puts a link to the outside folder in
        // its place. The hidden folder's full name is not known beforehand, so it is looked up by
        // prefix at the moment of the pause.
        PausedDriver pause(root / "pause", [&] {
            if (download)
                // The download is made aside, in a hidden folder of the destination.
                swap_for_link(entry_with_prefix(destination, ".quillora-download-"), root / "aside",
                              outside);
            else
                swap_for_link(entry_with_prefix(project, c.swapped_prefix), root / "aside",
                              outside);
        });
        std::string output;
        Json args = {{"serverUrl", server.url()}, {"apiKey", k_key}, {"projectId", "w1"}};
        if (download)
            args["destinationDir"] = destination.string();
        else
            args["projectRoot"] = project.string();
        auto outcome = drive(root / "driver",
                             download ? "quillora_download_project" : "quillora_redownload_project",
                             args, output, pause.flags(c.step));
        // Without this check, a driver that never paused would make the comparisons below say
        // nothing about a swapped folder.
        ASSERT_TRUE(pause.finish()) << output;
        ASSERT_TRUE(outcome.answer.contains("error")) << outcome.answer.dump();
        EXPECT_EQ(outcome.answer["error"]["kind"], "io");
        EXPECT_NE(
            outcome.answer["error"]["message"].get<std::string>().find("folder moved or replaced"),
            std::string::npos)
            << outcome.answer.dump();
        EXPECT_EQ(testing::tree_files(outside), outside_files);
        EXPECT_EQ(testing::tree_files(project), before);
        // Neither the hidden folders nor the link that replaced one of them may remain in the
        // project after the failure.
        EXPECT_TRUE(entry_with_prefix(project, ".quillora-staging-").empty());
        EXPECT_TRUE(entry_with_prefix(project, ".quillora-backup-").empty());
        if (download) {
            EXPECT_TRUE(fs::is_empty(destination));
            // The real download folder now lies in "aside". It must have no link file, so the
            // partial download does not pass for a finished copy of the project.
            EXPECT_FALSE(fs::exists(root / "aside" / ".quillora-sync.json"));
        }
        for (const auto& event : outcome.events)
            EXPECT_NE(event["payload"]["stage"], "done");
    }
}

// The project path of a re-download swapped for a link to another folder (another project, the
// home folder) while the zip downloads: the command fails and says so, the other folder keeps
// every file, and the project keeps its own where it went.
TEST(SyncThroughTheDriver, AProjectPathSwappedDuringTheDownloadTouchesNoOtherFolder) {
    TempDir dir;
    FakeSyncServer server(dir / "server", {"--key", k_key});
    write_text(dir / "seed/main.tex", "new main");
    testing::zip_folder(dir / "seed", dir / "seed.zip");
    server.add_project("w1", "Web Paper", 500, dir / "seed.zip");
    for (std::string target : {"other", "driver/home"}) {
        SCOPED_TRACE(target);
        // The length of the target gives each case its own folder: "other" makes case-5 and
        // "driver/home" makes case-11.
        auto root = dir / ("case-" + std::to_string(target.size()));
        auto project = root / "project";
        write_text(project / "main.tex", "old main");
        write_text(project / "notes/old.tex", "old notes");
        auto other = root / target;
        // Each file holds its own number, so a lost, swapped or overwritten file shows in the
        // comparison with other_files.
        for (int i = 0; i < 21; ++i)
            write_text(other / ("file-" + std::to_string(i) + ".tex"), std::to_string(i));
        // Both trees are recorded before the driver starts, because after the swap the project
        // path leads to the other folder.
        auto project_files = testing::tree_files(project);
        auto other_files = testing::tree_files(other);
        PausedDriver pause(root / "pause",
                           [&] { swap_for_link(project, root / "moved-project", other); });
        std::string output;
        auto outcome = drive(root / "driver", "quillora_redownload_project",
                             {{"serverUrl", server.url()},
                              {"apiKey", k_key},
                              {"projectId", "w1"},
                              {"projectRoot", project.string()}},
                             output, pause.flags("redownload-downloaded"));
        ASSERT_TRUE(pause.finish()) << output;
        ASSERT_TRUE(outcome.answer.contains("error")) << outcome.answer.dump();
        EXPECT_EQ(outcome.answer["error"]["kind"], "io");
        // The whole message is compared: it names the path the user gave, not the link's target,
        // and shows that the command stopped at creating the staging folder, before anything could
        // be written to the other folder.
        EXPECT_EQ(outcome.answer["error"]["message"],
                  "failed to create staging folder: " + project.string() +
                      ": folder moved or replaced during the re-download");
        EXPECT_EQ(testing::tree_files(other), other_files);
        // The project's files are looked for where the swap moved them, since its old path is now
        // a link.
        EXPECT_EQ(testing::tree_files(root / "moved-project"), project_files);
        for (const auto& event : outcome.events)
            EXPECT_NE(event["payload"]["stage"], "done");
    }
}

} // namespace
} // namespace quillora

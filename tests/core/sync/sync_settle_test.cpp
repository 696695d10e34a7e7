// What a sync command ended by a kill leaves is settled by the next start: a re-download cut at
// each step of its swap, a download cut before and after its folder took its place, an upload cut
// after the service took it, and the temporary zips.
#include "core/sync/project_download.hpp"
#include "core/sync/project_redownload.hpp"
#include "core/sync/project_upload.hpp"
#include "core/sync/redownload_settle.hpp"
#include "core/sync/sync_hooks.hpp"
#include "core/sync/sync_leftovers.hpp"
#include "core/sync/sync_link.hpp"
#include "core/sync/temp_zip.hpp"
#include "platform/uuid.hpp"
#include "tests/core/sync/sync_fixture.hpp"
#include "tests/core/sync/sync_paths.hpp"
#include "tests/support/driver_session.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/sync_step_hook.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <sys/wait.h>
#include <unistd.h>

namespace quillora::sync {
namespace {

namespace fs = std::filesystem;
using testing::FakeSyncServer;
using testing::StepHook;
using testing::TempDir;
using testing::write_text;
using Files = std::vector<std::pair<std::string, std::string>>;

// A start after the command: everything it left is older than the start.
std::chrono::system_clock::time_point next_start() {
    return std::chrono::system_clock::now() + std::chrono::seconds(1);
}

const auto never = [] { return false; };

// The names of `folder`'s entries, sorted.
std::vector<std::string> settled_names_in(const fs::path& folder) {
    std::vector<std::string> names;
    if (fs::exists(folder))
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Stands for the end of the process at a step of a command run on the test's own thread.
struct Cut {};

class Settle : public ::testing::Test {
  protected:
    TempDir dir;
    FakeSyncServer server{dir / "server"};
    const std::string id = "s" + std::to_string(::getpid());
    fs::path project = dir / "project";
    fs::path intents = dir / "data/sync-intents";
    fs::path temp = dir / "temp";

    void SetUp() override {
        auto source = dir / "source";
        write_text(source / "main.tex", "new main");
        write_text(source / "fresh.tex", "new fresh");
        write_text(source / "figs/plot.txt", "new plot");
        testing::zip_folder(source, dir / "p.zip");
        server.add_project(id, "Server name", 77, dir / "p.zip");
        fs::create_directories(temp);
    }

    // Re-downloads `zip` into the project in a child process that is killed (a real end of the
    // process) at the `occurrence`th `step` of the swap, its intent in `intent_folder`.
    void kill_redownload_at(const fs::path& zip, std::string_view step, int occurrence) {
        kill_redownload_at(zip, step, occurrence, intents);
    }
    void kill_redownload_at(const fs::path& zip, std::string_view step, int occurrence,
                            const fs::path& intent_folder) {
        pid_t pid = testing::fork_when_threads_sleep();
        if (pid == 0) {
            auto folder = Folder::open(project, Links::NoFollow);
            const std::string staging = ".quillora-staging-42";
            auto intent = begin_redownload_intent(intent_folder, *folder, project, staging);
            if (!folder || !intent)
                ::_exit(1);
            set_sync_step_hook([&](std::string_view seen_step) {
                static int seen = 0;
                if (seen_step == step && ++seen == occurrence)
                    ::_exit(42);
            });
            auto applied =
                apply_downloaded_project(project / staging, zip, *folder, project, server.url(), id,
                                         "Server name", 77, nullptr, {}, &*intent);
            ::_exit(applied ? 0 : 1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 42);
    }
};

// The files of `project` but its link file.
Files files_but_link(const fs::path& project) {
    auto files = testing::tree_files(project);
    files.erase(std::remove_if(files.begin(), files.end(),
                               [](const auto& f) { return f.first == k_link_file_name; }),
                files.end());
    return files;
}

// The re-download is killed at each step of its swap (a real end of the process, in a child);
// the next start puts the user's files back as they were, or, once the new link was written,
// finishes the swap: never a project split between itself and its backup folder.
TEST_F(Settle, AReDownloadKilledAtAnyStepIsSettledAtTheNextStart) {
    struct Case {
        std::string step;
        int occurrence;
        bool finished; // the new link was written: the swap is finished
    };
    const Case cases[] = {
        {"extract-file", 2, false},       {"redownload-backup", 1, false},
        {"redownload-backup", 3, false},  {"redownload-move-in", 1, false},
        {"redownload-move-in", 3, false}, {"redownload-linked", 1, true},
    };
    auto zip = download_project_zip(server.url(), "test-key", id, nullptr, {}, temp);
    ASSERT_TRUE(zip) << zip.error().message;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step + " " + std::to_string(c.occurrence));
        fs::remove_all(project);
        write_text(project / "main.tex", "old main");
        write_text(project / "notes/old.tex", "old notes");
        write_text(project / "other.tex", "old other");
        write_text(project / ".git/HEAD", "ref: refs/heads/main\n");
        const SyncMeta old_link{"https://old", id, "Old name", 1, 2};
        ASSERT_TRUE(write_sync_metadata(project, old_link));
        auto before = testing::tree_files(project);

        ASSERT_NO_FATAL_FAILURE(kill_redownload_at(zip->zip_path, c.step, c.occurrence));
        EXPECT_FALSE(settled_names_in(intents).empty());
        // As a kill during the write of the link leaves it.
        auto cut_link = project / (".quillora-sync." + new_uuid_v4() + ".tmp");
        write_text(cut_link, "{\"serverUrl\"");

        settle_sync_leftovers(dir / "data", temp, next_start(), {});

        EXPECT_FALSE(fs::exists(cut_link));
        EXPECT_EQ(settled_names_in(intents), std::vector<std::string>());
        auto link = read_sync_metadata(project);
        ASSERT_TRUE(link);
        if (c.finished) {
            EXPECT_EQ(link->base_last_modified, 77);
            EXPECT_EQ(link->name, "Server name");
            EXPECT_EQ(files_but_link(project), (Files{{".git/HEAD", "ref: refs/heads/main\n"},
                                                      {"figs/plot.txt", "new plot"},
                                                      {"fresh.tex", "new fresh"},
                                                      {"main.tex", "new main"}}));
        } else {
            EXPECT_EQ(*link, old_link);
            EXPECT_EQ(testing::tree_files(project), before);
        }
        for (const auto& name : settled_names_in(project))
            EXPECT_TRUE(!name.starts_with(".quillora-staging-") &&
                        !name.starts_with(".quillora-backup-"))
                << name;
    }
}

// A re-download killed once every downloaded entry is in, before its link: what another program
// wrote into those entries before the next start (a file added to a downloaded folder, a file
// edited in place) stays in the project; only what is still as placed is taken out again.
TEST_F(Settle, TheUndoAtTheNextStartKeepsWhatWasWrittenIntoTheDownloadedEntries) {
    auto zip = download_project_zip(server.url(), "test-key", id, nullptr, {}, temp);
    ASSERT_TRUE(zip) << zip.error().message;
    write_text(project / "main.tex", "old main");
    write_text(project / "other.tex", "old other");
    const SyncMeta old_link{"https://old", id, "Old name", 1, 2};
    ASSERT_TRUE(write_sync_metadata(project, old_link));

    ASSERT_NO_FATAL_FAILURE(kill_redownload_at(zip->zip_path, "redownload-move-in", 3));
    write_text(project / "figs/mine.tex", "the user's own");
    {
        std::ofstream edit(project / "fresh.tex", std::ios::binary | std::ios::app);
        edit << " edited";
    }

    settle_sync_leftovers(dir / "data", temp, next_start(), {});

    EXPECT_EQ(settled_names_in(intents), std::vector<std::string>());
    EXPECT_EQ(files_but_link(project), (Files{{"figs/mine.tex", "the user's own"},
                                              {"figs/plot.txt", "new plot"},
                                              {"fresh.tex", "new fresh edited"},
                                              {"main.tex", "old main"},
                                              {"other.tex", "old other"}}));
    auto link = read_sync_metadata(project);
    ASSERT_TRUE(link);
    EXPECT_EQ(*link, old_link);
}

// A re-download cut by a kill: at the next start, the sync commands on that project folder wait
// until the start has settled it (held here at the settle's first step), and answer from the
// settled folder, while a sync command on another folder answers at once.
TEST_F(Settle, ASyncCommandWaitsForTheSettlingOfItsOwnFolderOnly) {
    auto zip = download_project_zip(server.url(), "test-key", id, nullptr, {}, temp);
    ASSERT_TRUE(zip) << zip.error().message;
    write_text(project / "main.tex", "old main");
    const SyncMeta old_link{"https://old", id, "Old name", 1, 2};
    ASSERT_TRUE(write_sync_metadata(project, old_link));
    auto before = testing::tree_files(project);
    auto other = dir / "other";
    const SyncMeta other_link{"https://other", "o", "Other name", 5, 6};
    write_text(other / "main.tex", "other");
    ASSERT_TRUE(write_sync_metadata(other, other_link));

    pid_t pid = testing::fork_when_threads_sleep();
    if (pid == 0) {
        auto folder = Folder::open(project, Links::NoFollow);
        const std::string staging = ".quillora-staging-42";
        auto intent = begin_redownload_intent(intents, *folder, project, staging);
        if (!folder || !intent)
            ::_exit(1);
        set_sync_step_hook([&](std::string_view step) {
            if (step == "redownload-move-in")
                ::_exit(42);
        });
        auto applied =
            apply_downloaded_project(project / staging, zip->zip_path, *folder, project,
                                     server.url(), id, "Server name", 77, nullptr, {}, &*intent);
        ::_exit(applied ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 42);

    using namespace std::chrono_literals;
    fs::create_directories(dir / "pause");
    testing::DriverOptions options;
    options.flags = {"--pause-at", "redownload-settle", "--pause-folder", (dir / "pause").string()};
    testing::DriverSession driver(dir.path(), options);
    ASSERT_TRUE(testing::eventually([&] { return fs::exists(dir / "pause" / "paused"); }, 60s))
        << driver.stderr_text();
    int held = driver.send("quillora_sync_meta", {{"projectRoot", project.string()}});
    auto answered = driver.request("quillora_sync_meta", {{"projectRoot", other.string()}}, 30s);
    ASSERT_TRUE(answered) << "no answer while another folder is settled";
    EXPECT_EQ((*answered)["ok"]["name"], "Other name") << answered->dump();
    EXPECT_FALSE(driver.wait_for_answer(held, 3000ms)) << "answered before its folder was settled";

    write_text(dir / "pause" / "resume", "\n");
    auto answer = driver.wait_for_answer(held);
    ASSERT_TRUE(answer) << driver.stderr_text();
    EXPECT_EQ((*answer)["ok"]["name"], "Old name") << answer->dump();
    EXPECT_EQ((*answer)["ok"]["baseLastModified"], 1) << answer->dump();
    EXPECT_EQ(testing::tree_files(project), before);
    EXPECT_EQ(settled_names_in(intents), std::vector<std::string>());
}

// A re-download of a registered project's folder cut by a kill (its old files set aside, nothing
// moved in yet): at the next start, the project's own commands wait, as its folder's sync commands
// do, until the start has settled it (held here at the settle's first step), and read the
// project's own files back in place, never the half-swapped folder. So also when the registry
// names the folder in another form of the same text (a trailing slash, a "." component).
TEST_F(Settle, ARegisteredProjectsCommandsWaitForTheSettlingOfItsFolder) {
    for (std::string_view form : {"", "/", "/."}) {
        SCOPED_TRACE(std::string("registry root + \"") + std::string(form) + "\"");
        TempDir data;
        fs::remove_all(project);
        auto zip = download_project_zip(server.url(), "test-key", id, nullptr, {}, temp);
        ASSERT_TRUE(zip) << zip.error().message;
        write_text(project / "main.tex", "old main");
        ASSERT_TRUE(write_sync_metadata(project, SyncMeta{"https://old", id, "Old name", 1, 2}));
        std::string project_id;
        {
            testing::DriverSession driver(data.path());
            auto registered = driver.call("project_register", {{"root", project.string()}});
            ASSERT_TRUE(registered.contains("ok")) << registered.dump();
            project_id = registered["ok"]["id"].get<std::string>();
        }
        auto registry = data / "data/projects.json";
        auto text = testing::read_text(registry);
        auto root = fs::canonical(project).string();
        auto at = text.find("\"" + root + "\"");
        ASSERT_NE(at, std::string::npos) << text;
        text.insert(at + 1 + root.size(), form);
        write_text(registry, text);
        ASSERT_NO_FATAL_FAILURE(
            kill_redownload_at(zip->zip_path, "redownload-move-in", 1, data / "data/sync-intents"));
        ASSERT_FALSE(fs::exists(project / "main.tex"));

        using namespace std::chrono_literals;
        fs::create_directories(data / "pause");
        testing::DriverOptions options;
        options.flags = {"--pause-at", "redownload-settle", "--pause-folder",
                         (data / "pause").string()};
        testing::DriverSession driver(data.path(), options);
        ASSERT_TRUE(testing::eventually([&] { return fs::exists(data / "pause" / "paused"); }, 60s))
            << driver.stderr_text();
        int held = driver.send("project_read", {{"projectId", project_id}, {"path", "main.tex"}});
        // A command sent after it is answered meanwhile: one not held would have run by now.
        ASSERT_TRUE(driver.request("get_system_info", nlohmann::json::object(), 30s));
        EXPECT_FALSE(driver.wait_for_answer(held, 0ms)) << "answered before its folder was settled";

        write_text(data / "pause" / "resume", "\n");
        auto answer = driver.wait_for_answer(held);
        ASSERT_TRUE(answer) << driver.stderr_text();
        ASSERT_TRUE(answer->contains("ok")) << answer->dump();
        auto bytes = (*answer)["ok"]["bytes"].get<std::vector<unsigned char>>();
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "old main");
        EXPECT_EQ(testing::read_text(project / "main.tex"), "old main");
    }
}

// A start never settles the work of a re-download that still runs (its intent is locked), nor
// an intent written after the start began.
TEST_F(Settle, ARunningReDownloadIsLeftAlone) {
    write_text(project / "main.tex", "old main");
    auto folder = Folder::open(project, Links::NoFollow);
    ASSERT_TRUE(folder);
    auto intent = begin_redownload_intent(intents, *folder, project, ".quillora-staging-7");
    ASSERT_TRUE(intent) << intent.error();
    write_text(project / ".quillora-staging-7/main.tex", "staged");
    settle_sync_leftovers(dir / "data", temp, next_start(), {});
    EXPECT_TRUE(fs::exists(project / ".quillora-staging-7/main.tex"));
    EXPECT_EQ(settled_names_in(intents).size(), 1u);
    intent->end();
    EXPECT_TRUE(settled_names_in(intents).empty());
}

// A download cut before its folder took its place leaves a hidden folder that the next start
// removes, with the temporary zip; one cut just after leaves the project in place.
TEST_F(Settle, ADownloadCutLeavesNothingTheNextStartKeeps) {
    auto destination = dir / "destination";
    for (std::string step : {"download-linked", "download-placed"}) {
        SCOPED_TRACE(step);
        fs::remove_all(destination);
        {
            StepHook hook(step, 1, [] { throw Cut{}; });
            EXPECT_THROW((void)download_project(server.url(), "test-key", id, destination.string(),
                                                nullptr, {}, temp, intents),
                         Cut);
        }
        auto left = settled_names_in(destination);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_EQ(left[0].starts_with(".quillora-download-"), step == "download-linked") << left[0];
        EXPECT_EQ(settled_names_in(temp).size(), 1u);

        settle_sync_leftovers(dir / "data", temp, next_start(), {});

        EXPECT_TRUE(settled_names_in(intents).empty());
        EXPECT_TRUE(settled_names_in(temp).empty());
        if (step == "download-linked")
            EXPECT_TRUE(settled_names_in(destination).empty());
        else
            EXPECT_EQ(settled_names_in(destination), std::vector<std::string>{"Server name"});
    }
    // The next download of the same project takes the plain name again.
    fs::remove_all(destination);
    auto again = download_project(server.url(), "test-key", id, destination.string(), nullptr, {},
                                  temp, intents);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(settled_names_in(destination), std::vector<std::string>{"Server name"});
    EXPECT_TRUE(settled_names_in(intents).empty());
}

// An upload that the service took just before the program was ended: the next upload, based on
// the link's old version, is not refused as a conflict with the user's own upload. A server
// version that is somebody else's still is.
TEST_F(Settle, AnUploadCutAfterTheServiceTookItDoesNotConflictWithItself) {
    write_text(project / "main.tex", "mine, first");
    ASSERT_TRUE(write_sync_metadata(project, SyncMeta{server.url(), id, "Linked", 77, 1}));
    {
        StepHook hook("upload-answered", 1, [] { throw Cut{}; });
        EXPECT_THROW((void)upload_project(server.url(), "test-key", id, 77, project.string(),
                                          nullptr, {}, temp, intents),
                     Cut);
    }
    auto taken = server.projects()[0]["lastModified"].get<std::int64_t>();
    ASSERT_NE(taken, 77);
    EXPECT_EQ(read_sync_metadata(project)->base_last_modified, 77);

    // Without the record of what was sent, the service's version is somebody else's.
    write_text(project / "main.tex", "mine, second");
    auto unknown = upload_project(server.url(), "test-key", id, 77, project.string(), nullptr, {},
                                  temp, dir / "other-intents");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind, "conflict");

    auto again = upload_project(server.url(), "test-key", id, 77, project.string(), nullptr, {},
                                temp, intents);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_NE(again->last_modified, taken);
    EXPECT_EQ(read_sync_metadata(project)->base_last_modified, again->last_modified);
    EXPECT_EQ(read_sync_metadata(project)->name, "Linked");
    auto back = download_project(server.url(), "test-key", id, (dir / "back").string(), nullptr);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(testing::read_text(fs::path(back->folder) / "main.tex"), "mine, second");
    EXPECT_TRUE(settled_names_in(intents).empty());

    // Cut again, then somebody else changes the project on the server: a real conflict.
    auto base = again->last_modified;
    write_text(project / "main.tex", "mine, third");
    {
        StepHook hook("upload-answered", 1, [] { throw Cut{}; });
        EXPECT_THROW((void)upload_project(server.url(), "test-key", id, base, project.string(),
                                          nullptr, {}, temp, intents),
                     Cut);
    }
    auto theirs = dir / "theirs";
    write_text(theirs / "main.tex", "theirs");
    testing::zip_folder(theirs, dir / "theirs.zip");
    server.add_project(id, "Server name", 5000, dir / "theirs.zip");
    write_text(project / "main.tex", "mine, fourth");
    auto conflict = upload_project(server.url(), "test-key", id, base, project.string(), nullptr,
                                   {}, temp, intents);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().kind, "conflict");
    EXPECT_EQ(read_sync_metadata(project)->base_last_modified, base);
}

TEST(SyncTempZips, TheirShapeIsExact) {
    const std::pair<const char*, bool> cases[] = {
        {"quillora-sync-Paper-1700000000000.zip", true},
        {"quillora-upload-p-1-1700000000000.zip", true},
        {"quillora-create-My Paper (2)-17.zip", true},
        {"quillora-sync-p-1700000000000-0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9.zip", true},
        {"quillora-sync--1700000000000.zip", false},
        {"quillora-sync-p-17000x.zip", false},
        {"quillora-sync-p.zip", false},
        {"quillora-sync-p-1700000000000.zip.tmp", false},
        {"quillora-other-p-1700000000000.zip", false},
        {"quillora-sync-p-1700000000000-0F1E2D3C-4B5A-4978-8695-A4B3C2D1E0F9.zip", false},
        {"my-quillora-sync-p-1.zip", false},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(is_sync_temp_zip_name(name), expected) << name;
}

// The sweep removes the zips a killed command left and nothing else: not one a running command
// holds, not one written after the start began, not a link or a file of another shape.
TEST(SyncTempZips, TheStartRemovesOnlyAbandonedOnes) {
    TempDir dir;
    auto temp = dir / "temp";
    write_text(temp / "quillora-sync-p-1.zip", "abandoned");
    write_text(temp / "quillora-upload-p-2.zip", "abandoned");
    write_text(temp / "quillora-sync-p-x.zip", "another shape");
    write_text(temp / "notes.zip", "the user's");
    write_text(dir / "target.txt", "target");
    fs::create_symlink(dir / "target.txt", temp / "quillora-create-p-3.zip");
    auto running = create_temp_zip("quillora-sync-", "held", temp);
    ASSERT_TRUE(running) << running.error();
    write_text(temp / "quillora-sync-p-9.zip", "later");
    // Dated around the start, whatever the clock's grain.
    auto file_now = fs::file_time_type::clock::now();
    for (const auto& entry : fs::directory_iterator(temp))
        if (!entry.is_symlink())
            fs::last_write_time(entry.path(), file_now - std::chrono::hours(1));
    fs::last_write_time(temp / "quillora-sync-p-9.zip", file_now + std::chrono::hours(1));
    remove_abandoned_sync_zips(temp, std::chrono::system_clock::now(), never);
    auto held = running->path.filename().string();
    auto expected = std::vector<std::string>{"notes.zip", "quillora-create-p-3.zip", held,
                                             "quillora-sync-p-9.zip", "quillora-sync-p-x.zip"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(settled_names_in(temp), expected);
    EXPECT_EQ(testing::read_text(dir / "target.txt"), "target");
}

} // namespace
} // namespace quillora::sync

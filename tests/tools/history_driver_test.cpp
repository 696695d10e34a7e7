// The document history through the driver: a restore stopped half-way is undone by the next
// history step without touching what is written before it; the first version is made again when the
// repository is gone, and abandoned cleanly when the driver is stopped while it is made.

#include "core/history/history_repository.hpp"
#include "core/history/project_access.hpp"
#include "core/history/restore.hpp"
#include "core/history/snapshots.hpp"
#include "core/projects/tree_scan.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/driver_pause.hpp"
#include "tests/support/driver_session.hpp"
#include "tests/support/flagless_rename_mount.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/pausable_mount.hpp"
#include "tests/support/test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DriverSession;
using testing::git;
using testing::TempDir;

std::string register_project(DriverSession& driver, const fs::path& root) {
    auto registered = driver.call("project_register", {{"root", root.string()}});
    EXPECT_TRUE(registered.contains("ok")) << registered.dump();
    return registered.contains("ok") ? registered["ok"]["id"].get<std::string>() : std::string();
}

// The folder a driver keeps its data, home and temporary folders in.
fs::path app_folder(const TempDir& dir) {
    fs::create_directories(dir / "app" / "home");
    return dir / "app";
}

Json bytes_of(const std::string& text) {
    return Json(std::vector<int>(text.begin(), text.end()));
}

std::string text_of(const Json& bytes) {
    std::string text;
    for (const auto& byte : bytes)
        text += static_cast<char>(byte.get<int>());
    return text;
}

// Runs a restore of `project` to `version` in a child process that dies once it has written its
// first file; whether it died there.
bool restore_killed_after_first_file(const fs::path& project, const std::string& version) {
    pid_t pid = testing::fork_when_threads_sleep();
    if (pid == 0) {
        set_restore_file_hook([](const std::string&) { ::_exit(42); });
        (void)restore_history(project, version);
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 42;
}

// A restore of a 3-file project killed after it wrote its first file; after a restart, the
// project's first history step undoes it (the start-up itself reads no project), and a write made
// before that step is kept and is what the step's snapshot records.
TEST(HistoryThroughTheDriver, RestoreKilledHalfWayIsUndoneByTheNextStepAndLaterWritesStay) {
    TempDir dir;
    auto project = dir / "paper";
    for (const char* name : {"a.tex", "b.tex", "c.tex"})
        testing::write_text(project / name, "one\n");
    ASSERT_TRUE(prepare_history_repository(project, *scan_workspace_files(project)));
    auto version = git(project, {"rev-parse", "HEAD"}).output.substr(0, 40);
    for (const char* name : {"a.tex", "b.tex", "c.tex"})
        testing::write_text(project / name, "two\n");
    ASSERT_TRUE(snapshot_history(project, "docs(history): two"));
    std::string id;
    {
        DriverSession driver(app_folder(dir));
        id = register_project(driver, project);
    }
    ASSERT_TRUE(restore_killed_after_first_file(project, version));
    ASSERT_EQ(testing::read_text(project / "a.tex"), "one\n");

    DriverSession driver(app_folder(dir));
    auto read = driver.call("project_read", {{"projectId", id}, {"path", "a.tex"}});
    ASSERT_TRUE(read.contains("ok")) << read.dump();
    EXPECT_EQ(text_of(read["ok"]["bytes"]), "one\n") << "the start-up reads no project";
    auto b = driver.call("project_read", {{"projectId", id}, {"path", "b.tex"}});
    ASSERT_TRUE(b.contains("ok")) << b.dump();
    auto written = driver.call("project_write", {{"projectId", id},
                                                 {"path", "b.tex"},
                                                 {"bytes", bytes_of("mine\n")},
                                                 {"expectedRevision", b["ok"]["revision"]}});
    ASSERT_TRUE(written.contains("ok")) << written.dump();
    auto snapshot = driver.service(id, "history_snapshot", {{"message", "mine"}});
    ASSERT_TRUE(snapshot.contains("ok")) << snapshot.dump();
    for (const auto& [name, text] : std::map<std::string, std::string>{
             {"a.tex", "two\n"}, {"b.tex", "mine\n"}, {"c.tex", "two\n"}}) {
        EXPECT_EQ(testing::read_text(project / name), text) << name;
        EXPECT_EQ(git(project, {"show", "HEAD:" + name}).output, text) << name;
    }
    auto status_answer = driver.service(id, "history_status", Json::object());
    EXPECT_TRUE(status_answer["ok"]["warning"].is_null()) << status_answer.dump();
}

// A registered project on a mount whose server stopped answering, with a restore of it left
// half-way: the start reads no project, so another project is read at once, and SIGTERM ends the
// driver while the mount still does not answer.
TEST(HistoryThroughTheDriver, AProjectOnAStalledMountHoldsUpNoOtherProject) {
    if (auto why = testing::flagless_rename_mount_unavailable())
        GTEST_SKIP() << *why;
    TempDir dir;
    auto mount = testing::PausableMount::mount(dir / "far-source", dir / "far");
    if (!mount)
        GTEST_SKIP() << mount.error();
    auto far = mount->path();
    testing::write_text(far / "main.tex", "one\n");
    ASSERT_TRUE(prepare_history_repository(far, *scan_workspace_files(far)));
    auto version = git(far, {"rev-parse", "HEAD"}).output.substr(0, 40);
    testing::write_text(far / "main.tex", "two\n");
    ASSERT_TRUE(snapshot_history(far, "docs(history): two"));
    ASSERT_TRUE(restore_killed_after_first_file(far, version));
    testing::write_text(dir / "near/main.tex", "near\n");
    std::string near;
    {
        DriverSession driver(app_folder(dir));
        register_project(driver, far);
        near = register_project(driver, dir / "near");
    }

    mount->pause();
    DriverSession driver(app_folder(dir));
    auto read = driver.request("project_read", {{"projectId", near}, {"path", "main.tex"}}, 30s);
    ASSERT_TRUE(read) << "no answer while another project's mount does not answer";
    ASSERT_TRUE(read->contains("ok")) << read->dump();
    EXPECT_EQ(text_of((*read)["ok"]["bytes"]), "near\n");
    auto stopped_at = driver.stop(DriverSession::Stop::Term);
    EXPECT_EQ(driver.wait_exit(30s), 0) << driver.stderr_text();
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, 20s);
    mount->resume();
}

// The user deleted the project's `.git`; the history state listing the first version as done
// stayed behind. "history_init" makes the first version again.
TEST(HistoryThroughTheDriver, FirstVersionIsMadeAgainAfterTheRepositoryWasDeleted) {
    TempDir dir;
    testing::write_text(dir / "paper/main.tex", "\\documentclass{article}\n");
    DriverSession driver(app_folder(dir));
    auto id = register_project(driver, dir / "paper");
    ASSERT_EQ(driver.service(id, "history_init", Json::object())["ok"], nullptr);
    ASSERT_EQ(driver.service(id, "history_list", Json::object())["ok"].size(), 1u);
    fs::remove_all(dir / "paper/.git");
    ASSERT_NE(testing::read_text(dir / "paper/.codexorvel/history-state.json").find("initial"),
              std::string::npos);

    auto again = driver.service(id, "history_init", Json::object());
    EXPECT_EQ(again["ok"], nullptr) << again.dump();
    auto listed = driver.service(id, "history_list", Json::object());
    ASSERT_EQ(listed["ok"].size(), 1u) << listed.dump();
    EXPECT_TRUE(listed["ok"][0]["message"].get<std::string>().starts_with(
        "docs(history): initial document"));
    EXPECT_EQ(git(dir / "paper", {"show", "HEAD:main.tex"}).output, "\\documentclass{article}\n");
}

// "history_init" of a large project, stopped by SIGTERM or by the end of the driver's input while
// it writes the blobs of the first commit (the driver holds it half-way through them until the
// stop has begun): the driver exits 0 within the stop's bound; the commit hears the stop at its
// next blob, answers "Backend is shutting down" and leaves nothing committed or locked, and the
// next "history_init" makes the first version. Small files are written in turn, each after a look
// at the stop, so the hundred blobs left after the pause are enough: a commit deaf to the stop
// would write them all and answer.
TEST(HistoryThroughTheDriver, FirstCommitOfALargeProjectHearsTheStop) {
    TempDir dir;
    auto project = dir / "large";
    constexpr int k_files = 200;
    for (int file = 0; file < k_files; ++file)
        testing::write_text(project / ("part" + std::to_string(file % 100)) /
                                ("section" + std::to_string(file) + ".tex"),
                            "Section " + std::to_string(file) + "\n");
    using Stop = DriverSession::Stop;
    std::string id;
    for (auto stop : {Stop::Term, Stop::InputEnd}) {
        SCOPED_TRACE(DriverSession::stop_name(stop));
        testing::DriverPause pause(dir / "pause",
                                   fmt::format("history-blob-writing@{}", k_files / 2));
        pause.reset();
        DriverSession driver(app_folder(dir), pause.options());
        if (id.empty())
            id = register_project(driver, project);
        int request = driver.send("project_service",
                                  {{"projectId", id}, {"operation", "history_init"}, {"args", {}}});
        ASSERT_TRUE(pause.reached()) << driver.stderr_text();
        // The lock is taken before the first file of the commit is written.
        EXPECT_TRUE(fs::exists(project / ".git/index.lock"));
        auto stopped_at = pause.stop_then_resume(driver, stop);
        EXPECT_EQ(driver.wait_exit(testing::k_stop_bound), 0) << driver.stderr_text();
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, testing::k_stop_bound);
        auto answer = driver.wait_for_answer(request, 0ms);
        ASSERT_TRUE(answer) << driver.stderr_text();
        EXPECT_EQ((*answer)["error"], "Backend is shutting down") << answer->dump();
        EXPECT_FALSE(fs::exists(project / ".git/index.lock"));
        EXPECT_NE(git(project, {"rev-parse", "--verify", "-q", "HEAD"}).exit_code, 0);
        auto state = testing::read_text(project / ".codexorvel/history-state.json");
        EXPECT_EQ(state.find("initial"), std::string::npos) << state.substr(0, 400);
    }
    DriverSession driver(app_folder(dir));
    auto made = driver.service(id, "history_init", Json::object());
    EXPECT_EQ(made["ok"], nullptr) << made.dump();
    EXPECT_EQ(driver.service(id, "history_list", Json::object())["ok"].size(), 1u);
    auto tracked = git(project, {"ls-files"}).output;
    EXPECT_EQ(std::count(tracked.begin(), tracked.end(), '\n'), k_files + 1); // and .gitignore
    testing::expect_repository_sound(project);
}

// A named pipe at a project's `.gitignore`, where git itself would wait for ever: the snapshot
// answers at once with the file's name, and nothing else waits behind it: another project's
// "history_status" and `project_write`, and `get_system_info`, answer. The deadlines only turn a
// hang into a failure.
TEST(HistoryThroughTheDriver, APipeAtAGitignoreIsRefusedByNameAndHoldsUpNothing) {
    TempDir dir;
    testing::write_text(dir / "stuck/main.tex", "one\n");
    testing::write_text(dir / "near/main.tex", "near\n");
    DriverSession driver(app_folder(dir));
    auto stuck = register_project(driver, dir / "stuck");
    auto near = register_project(driver, dir / "near");
    for (const auto& id : {stuck, near})
        ASSERT_EQ(driver.service(id, "history_init", Json::object())["ok"], nullptr);
    testing::write_text(dir / "stuck/new.tex", "new\n");
    fs::remove(dir / "stuck/.gitignore");
    ASSERT_EQ(::mkfifo((dir / "stuck/.gitignore").c_str(), 0644), 0);

    auto snapshot = driver.request("project_service",
                                   {{"projectId", stuck},
                                    {"operation", "history_snapshot"},
                                    {"args", {{"message", "docs(history): snap"}}}},
                                   30s);
    ASSERT_TRUE(snapshot) << "no answer";
    EXPECT_NE(snapshot->dump().find((fs::canonical(dir / "stuck") / ".gitignore").string() +
                                    " is not a regular file"),
              std::string::npos)
        << snapshot->dump();
    auto status = driver.request(
        "project_service",
        {{"projectId", near}, {"operation", "history_status"}, {"args", Json::object()}}, 30s);
    ASSERT_TRUE(status) << "no answer";
    EXPECT_TRUE(status->contains("ok")) << status->dump();
    auto write = driver.request(
        "project_write", {{"projectId", near}, {"path", "fresh.tex"}, {"bytes", bytes_of("w\n")}},
        30s);
    ASSERT_TRUE(write) << "no answer";
    EXPECT_TRUE(write->contains("ok")) << write->dump();
    auto info = driver.request("get_system_info", Json::object(), 30s);
    ASSERT_TRUE(info) << "no answer";
    EXPECT_TRUE(info->contains("ok")) << info->dump();
}

// The driver's stated whole in the large restore's rows, far below the file.
constexpr std::size_t k_large_restore_whole = std::size_t{8} << 20;
constexpr std::uint64_t k_large_restore_zeros = std::uint64_t{24} << 20;

// "history_restore" of a version holding a file three times the driver's stated whole: from a
// loose object the file is written from its blob a piece at a time and the restore answers, the
// bytes on disk git's; with the objects packed (a blob only read whole) the restore is refused at
// once, naming the file and the bound, and nothing changes.
TEST(HistoryThroughTheDriver, ARestoreOfAFileLargerThanTheWholeStreamsItOrIsRefusedByName) {
    const std::string size = std::to_string(k_large_restore_zeros + 6);
    struct Row {
        const char* name;
        bool packed;
        std::string refusal; // none: restored
    };
    const Row rows[] = {
        {"a loose blob", false, ""},
        {"a packed blob", true,
         "big.tex (" + size + " bytes): larger than the " + std::to_string(k_large_restore_whole) +
             " bytes the program may hold"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        auto project = dir / "paper";
        testing::write_text(project / "main.tex", "\\documentclass{article}\n");
        testing::write_sparse(project / "big.tex", k_large_restore_zeros, "first\n");
        auto prepared = prepare_history_repository_from_disk(project, FilePatch{});
        ASSERT_TRUE(prepared) << prepared.error();
        auto version = git(project, {"rev-parse", "HEAD"}).output.substr(0, 40);
        fs::remove(project / "big.tex");
        ASSERT_TRUE(snapshot_history(project, "docs(history): without"));
        if (row.packed) {
            auto packed = git(project, {"repack", "-a", "-d", "-q"});
            ASSERT_EQ(packed.exit_code, 0) << packed.output;
        }
        auto before = git(project, {"rev-parse", "HEAD"}).output;

        testing::DriverOptions options;
        options.environment = {
            {"QUILLORA_MEMORY_WHOLE_BYTES", std::to_string(k_large_restore_whole)}};
        DriverSession driver(app_folder(dir), std::move(options));
        auto id = register_project(driver, project);
        auto restored = driver.service(id, "history_restore", {{"snapshotId", version}});
        if (!row.refusal.empty()) {
            EXPECT_EQ(restored["error"], row.refusal) << restored.dump();
            EXPECT_FALSE(fs::exists(project / "big.tex"));
            EXPECT_EQ(git(project, {"rev-parse", "HEAD"}).output, before);
            continue;
        }
        ASSERT_TRUE(restored.contains("ok")) << restored.dump();
        auto stored = git(project, {"cat-file", "blob", version + ":big.tex"});
        ASSERT_EQ(stored.exit_code, 0);
        EXPECT_TRUE(testing::read_text(project / "big.tex") == stored.output)
            << "the bytes on disk are not git's";
        EXPECT_EQ(git(project, {"diff", "--stat", "HEAD", version}).output, "");
        EXPECT_EQ(git(project, {"status", "--porcelain"}).output, "");
    }
}

} // namespace
} // namespace quillora

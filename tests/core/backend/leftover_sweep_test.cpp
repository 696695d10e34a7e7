#include "core/backend/backend.hpp"
#include "core/backend/command_facade.hpp"
#include "core/backend/lifecycle.hpp"
#include "core/backend/start_up_waits.hpp"
#include "core/projects/registry.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/uuid.hpp"
#include "shell/host_messages.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace quillora {
namespace {

using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// Gives every regular file below `folder` (links not followed) a last write an hour ago: written
// by an earlier run, not by one the next start begins.
void date_back(const fs::path& folder) {
    auto earlier = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
        if (it->is_symlink())
            it.disable_recursion_pending();
        else if (it->is_regular_file())
            fs::last_write_time(it->path(), earlier);
    }
}

// The next start removes what killed runs left, by its exact shape, in the data folder, the
// program's folders in the home folder (at any depth) and the registered projects (in `.git` only
// those of what the program writes there), and keeps every look-alike: a user's file, a folder or
// link of that name, a temporary last written after the start, one in a proposal's workspace or a
// build's inputs (copies of the user's files), one in git's objects, a delete's folder still held,
// a visual build's work folder still held (and the PDF beside it), a turn start's folder of copies
// still held, and whatever lies outside a link.
TEST(LeftoverSweep, TheNextStartRemovesExactlyTheProgramsLeftovers) {
    TempDir dir;
    auto backend_root = dir / "backend";
    auto data = backend_root / "data";
    auto home = backend_root / "home";
    auto project = dir / "paper";
    auto outside = dir / "outside";
    fs::create_directories(project);
    {
        testing::TestBackend first(backend_root);
        ASSERT_TRUE(register_project(first.backend, project));
    }
    auto uuid = [] { return new_uuid_v4(); };
    auto reviewed = new_uuid_v4();
    auto orphan = new_uuid_v4();
    auto proposal = data / "proposals" / new_uuid_v4();
    auto visual = data / "visual-reviews" / new_uuid_v4();
    auto artifact = visual / "0123456789abcdef0123456789abcdef01234567";
    auto building = visual / "89abcdef0123456789abcdef0123456789abcdef";
    auto held_work = building / ("build-" + new_uuid_v4());
    auto dead_work = artifact / ("build-" + new_uuid_v4());
    write_text(project / "main.tex", "main");
    write_text(data / ("review-" + reviewed + ".json"), "{}");
    write_text(outside / ("x." + uuid() + ".tmp"), "outside");
    fs::create_symlink(outside, project / "linked");

    const std::vector<fs::path> must_go{
        data / ("projects." + uuid() + ".tmp"),
        data / ("review-" + reviewed + "." + uuid() + ".tmp"),
        data / ("review-" + reviewed + ".blobs") / ("0123456789abcdef." + uuid() + ".tmp"),
        data / ("review-" + orphan + ".blobs"),
        proposal / ("state." + uuid() + ".tmp"),
        visual / ("latest." + uuid() + ".tmp"),
        artifact / ("manifest." + uuid() + ".tmp"),
        dead_work,
        artifact / "output.tmp",
        data / "template-previews" /
            ("0123456789abcdef0123456789abcdef01234567." + uuid() + ".tmp"),
        home / ".codexorvel" / ("templates." + uuid() + ".tmp"),
        home / ".codexorvel" / "templates" / "t" / ("x." + uuid() + ".tmp"),
        home / ".agents" / "skills" / "s" / ("SKILL.md." + uuid() + ".tmp"),
        project / ("main." + uuid() + ".tmp"),
        project / "sub" / "deep" / ("notes." + uuid() + ".tmp"),
        project / ".codexorvel" / ("history-state." + uuid() + ".tmp"),
        project / ".git" / "info" / ("exclude." + uuid() + ".tmp"),
        project / ".git" / ("quillora-gitignore." + uuid() + ".tmp"),
        project / (".quillora-trash-" + uuid()),
        project / "sub" / (".quillora-trash-" + uuid()),
        data / "proposals" / ("turn-files-" + uuid()),
    };
    auto held_trash = project / (".quillora-trash-" + uuid());
    auto held_copies = data / "proposals" / ("turn-files-" + uuid());
    auto upper = uuid();
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const std::vector<fs::path> must_stay{
        data / ("review-" + reviewed + ".blobs") / "0123456789abcdef",
        data / ("review-" + reviewed + ".json"),
        proposal / "files" / ("chapter." + uuid() + ".tmp"),
        artifact / "inputs" / ("chapter." + uuid() + ".tmp"),
        artifact / "build-1234" / "kept.tex",
        building / "output.tmp",
        held_work / "main.tex",
        data / "template-previews" / "0123456789abcdef0123456789abcdef01234567.pdf",
        home / "Documents" / ("draft." + uuid() + ".tmp"),
        // ~/.agents is shared with other agent tools: only the skills' folder is the program's.
        home / ".agents" / ("notes." + uuid() + ".tmp"),
        home / ".agents" / "other-tool" / "cache" / ("state." + uuid() + ".tmp"),
        project / "notes.tmp",
        project / "a.1234.tmp",
        project / "a.0b6f6c53-3c1e-1d4f-9d3a-6e0f1c2b3a41.tmp", // version 1
        project / ("a." + upper + ".tmp"),
        project / ("." + uuid() + ".tmp"), // no stem
        project / ("a." + uuid() + ".tmp.bak"),
        project / ("a." + uuid() + ".tmpx"),
        project / ("folder." + uuid() + ".tmp") / "inside.tex",
        project / ".quillora-trash-not-a-uuid" / "kept.tex",
        project / (".quillora-trash-" + uuid() + "x") / "kept.tex",
        project / ".git" / "objects" / ("pack." + uuid() + ".tmp"),
        // In `.git`, only the temporaries of what the program writes there go.
        project / ".git" / ("config." + uuid() + ".tmp"),
        project / ".git" / "info" / ("attributes." + uuid() + ".tmp"),
        project / ".git" / "refs" / ("x." + uuid() + ".tmp"),
        held_trash / "held.tex",
        held_copies / "0123456789abcdef0123456789abcdef01234567",
        data / "proposals" / ("turn-files-" + uuid()), // a file, not a folder of copies
        outside / "kept.tex",
    };
    for (const auto& path : must_go) {
        if (path.filename().native().starts_with(".quillora-trash-") ||
            path.filename().native().starts_with("build-") ||
            path.filename().native().starts_with("turn-files-") ||
            path.filename().native().ends_with(".blobs"))
            write_text(path / "sub" / "file.tex", "half deleted");
        else
            write_text(path, "left by a killed write");
    }
    for (const auto& path : must_stay)
        write_text(path, "the user's");
    fs::create_symlink("main.tex", project / ("link." + uuid() + ".tmp"));
    fs::create_directories(project / (".quillora-trash-" + uuid() + ".d"));
    write_text(project / (".quillora-trash-" + uuid()), "a file, not a folder of ours");
    date_back(dir.path());
    // A build's work folder, written into while it ran.
    for (const auto& work : {dead_work, held_work})
        fs::last_write_time(work, fs::file_time_type::clock::now() - std::chrono::hours(1));
    // Last written after the start: a write of the new run that has begun.
    auto fresh = project / ("fresh." + uuid() + ".tmp");
    write_text(fresh, "being written");
    fs::last_write_time(fresh, fs::file_time_type::clock::now() + std::chrono::hours(1));

    auto before_outside = testing::tree_snapshot(outside);
    {
        auto held = FileLock::try_acquire(held_trash);
        ASSERT_TRUE(held && *held);
        auto running = FileLock::try_acquire(held_work);
        ASSERT_TRUE(running && *running);
        auto copying = FileLock::try_acquire(held_copies);
        ASSERT_TRUE(copying && *copying);
        testing::TestBackend next(backend_root);
    }
    for (const auto& path : must_go) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
    }
    for (const auto& path : must_stay)
        EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_EQ(testing::tree_snapshot(outside), before_outside);
    auto names = testing::names_in(project);
    auto counted = [&](std::string_view prefix, std::string_view suffix) {
        return std::count_if(names.begin(), names.end(), [&](const std::string& name) {
            return name.starts_with(prefix) && name.ends_with(suffix);
        });
    };
    EXPECT_EQ(counted("link.", ".tmp"), 1);          // a link, not a file
    EXPECT_EQ(counted(".quillora-trash-", ".d"), 1); // another name
    EXPECT_EQ(counted(".quillora-trash-", ""), 5);   // the look-alikes and the held one
}

// A project's first command is answered only once the start-up has swept its folder: a listing
// sent at once after the start never names the temporary a killed write left there. The sweep is
// held until the listing waits at the project's closed gate (or, were the sweep not behind the
// gate, has answered).
TEST(LeftoverSweep, AProjectsFirstCommandIsAnsweredAfterTheSweepOfItsFolder) {
    TempDir dir;
    auto backend_root = dir / "backend";
    auto project = dir / "paper";
    write_text(project / "main.tex", "main");
    std::string id;
    {
        testing::TestBackend first(backend_root);
        auto registered = register_project(first.backend, project);
        ASSERT_TRUE(registered) << registered.error();
        id = registered->id;
    }
    auto left = project / ("main." + new_uuid_v4() + ".tmp");
    write_text(left, "left by a killed write");
    date_back(project);

    std::atomic<bool> answered{false};
    std::atomic<const Backend*> started{nullptr};
    set_start_up_step_hook([&](std::string_view step) {
        if (step != "project-leftovers")
            return;
        // Until the listing waits at the project's closed gate, or has answered past it.
        for (;;) {
            const Backend* backend = started;
            if (answered || (backend && (*backend)->start_up.gates.is_closed(id) &&
                             start_up_gate_waiters(id) > 0))
                return;
            std::this_thread::yield();
        }
    });
    struct RemoveHook {
        ~RemoveHook() { set_start_up_step_hook(nullptr); }
    } remove_hook;
    auto made = create_backend(
        {backend_root / "data", backend_root / "home", backend_root / "temp"},
        std::make_shared<testing::RecordingSink>(), std::make_shared<ShellHostMessages>());
    ASSERT_TRUE(made) << made.error();
    started = &*made;
    auto listed = backend_project_list(*made, id);
    answered = true;
    testing::wait_for_start_up(*made);
    shutdown_backend(*made);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_NE(listed->find("main.tex"), std::string::npos) << *listed;
    EXPECT_EQ(listed->find(".tmp"), std::string::npos) << *listed;
    EXPECT_FALSE(fs::exists(left));
}

} // namespace
} // namespace quillora

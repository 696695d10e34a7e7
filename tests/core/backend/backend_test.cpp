/*
 * Covers the making of a backend, the events it sends, its folder helpers and the LaTeX service it
 * holds. Tests of creation go through build or TestBackend on a fresh temporary folder; tests of
 * events read what reached the recording sink, so a refused event shows as a missing entry. The
 * LaTeX tests use a LatexService on its own, without a backend.
 */
#include "core/backend/backend.hpp"
#include "core/backend/state_store.hpp"
#include "platform/fs/path_writes.hpp"
#include "shell/host_messages.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

using testing::TempDir;

// A backend whose start-up work has run, so that none of it outlives the test's folders.
Result<Backend> build(const BackendPaths& paths) {
    auto backend = create_backend(paths, std::make_shared<testing::RecordingSink>(),
                                  std::make_shared<ShellHostMessages>());
    // A failed creation has no start-up work to wait for, and its error goes back to the caller
    // unchanged.
    if (backend)
        testing::wait_for_start_up(*backend);
    return backend;
}

// Each row makes one of the three paths relative and leaves the other two absolute, so each path
// is shown to be checked by itself.
TEST(CreateBackend, RefusesRelativeFoldersBeforeCreatingAnything) {
    TempDir dir;
    struct Case {
        std::filesystem::path data, home, temp;
    };
    for (const auto& [data, home, temp] :
         {Case{"data", dir / "home", dir / "temp"}, Case{dir / "data", "home", dir / "temp"},
          Case{dir / "data", dir / "home", "temp"}}) {
        auto backend = build({data, home, temp});
        ASSERT_FALSE(backend.has_value());
        EXPECT_EQ(backend.error(), "Backend paths must be absolute");
    }
    // The last row has a valid data folder and a bad temp folder: were the paths checked one at a
    // time while creating, "data" would be left here.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The home folder is the user's, so a missing one is recorded in the backend as given and not
// made. The data folder is still empty once the start-up work has ended.
TEST(CreateBackend, CreatesDataAndTempWithParentsButNotHome) {
    TempDir dir;
    auto backend = build({dir / "a" / "b" / "data", dir / "no-home", dir / "c" / "temp"});
    ASSERT_TRUE(backend.has_value()) << backend.error();
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a" / "b" / "data"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "c" / "temp"));
    EXPECT_FALSE(std::filesystem::exists(dir / "no-home"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "a" / "b" / "data"));
    EXPECT_EQ((*backend)->home, dir / "no-home");
}

// A regular file stands where a parent folder is needed, so the system fails with ENOTDIR, number
// 20 on Linux, and its text reaches the caller.
TEST(CreateBackend, FolderThatCannotBeCreatedGivesTheSystemText) {
    TempDir dir;
    testing::write_text(dir / "file", "x");
    auto backend = build({dir / "file" / "data", dir / "home", dir / "temp"});
    ASSERT_FALSE(backend.has_value());
    EXPECT_EQ(backend.error(), "Not a directory (os error 20)");
}

TEST(CreateBackend, StartsWithEmptyStateAndAClearSignal) {
    TempDir dir;
    testing::TestBackend test(dir.path());
    auto& state = test.backend.state();
    EXPECT_FALSE(state.shutdown.current());
    EXPECT_FALSE(*state.agent.client_slot.lock());
    EXPECT_TRUE(state.agent.background_tasks.lock_ignoring_poison()->empty());
    EXPECT_EQ(state.lifecycle.lock_ignoring_poison()->active, 0u);
    // Three builds may compile at once; the last test in this file takes all three permits to make
    // a fourth wait.
    EXPECT_EQ(state.latex.compile_permits().available(), 3u);
    EXPECT_FALSE(state.latex.find_build("/p").has_value());
    EXPECT_TRUE(test.sink->events().empty());
}

// A Backend is a handle: a build recorded through the copy is found through the original, so
// passing one by value does not split the state.
TEST(CreateBackend, CopiesShareOneState) {
    TempDir dir;
    testing::TestBackend test(dir.path());
    Backend copy = test.backend;
    copy->latex.record_build("/p", {"/p/.orvel/build", "main"});
    EXPECT_EQ(test.backend->latex.find_build("/p")->stem, "main");
}

TEST(BackendEvents, PayloadsAndNames) {
    struct Case {
        BackendEvent event;
        const char* name;
        Json payload;
    };
    // A history event without a warning still carries the "warning" key, with null. The log,
    // output and completion events send a bare string or boolean, not an object around it.
    for (const auto& [event, name, payload] : {
             Case{events::Codex{Json{{"method", "turn/started"}}}, "codex-event",
                  Json{{"method", "turn/started"}}},
             Case{events::History{"p1", std::nullopt}, "project-history",
                  Json{{"projectId", "p1"}, {"warning", nullptr}}},
             Case{events::History{"p1", "paused"}, "project-history",
                  Json{{"projectId", "p1"}, {"warning", "paused"}}},
             Case{events::Review{"p2"}, "project-review", Json{{"projectId", "p2"}}},
             Case{events::SkillsLog{"line"}, "skills-install-log", Json("line")},
             Case{events::UvOutput{"out"}, "uv-install-output", Json("out")},
             Case{events::UvComplete{false}, "uv-install-complete", Json(false)},
         }) {
        EXPECT_EQ(event_name(event), name);
        EXPECT_EQ(event_payload(event), payload) << name;
    }
}

// A missing, numeric or null ID is refused, and none of the three refusals reaches the sink. The
// check is of the type alone: an empty string passes, and the unknown key "x" is ignored.
TEST(BackendEvents, ProjectReviewNeedsAStringId) {
    TempDir dir;
    testing::TestBackend test(dir.path());
    for (const Json& arguments :
         {Json::object(), Json{{"projectId", 7}}, Json{{"projectId", nullptr}}}) {
        auto result = emit_project_review(test.backend, arguments);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), "Missing project ID");
    }
    EXPECT_TRUE(test.sink->events().empty());

    ASSERT_TRUE(emit_project_review(test.backend, Json{{"projectId", ""}, {"x", 1}}).has_value());
    auto events = test.sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<events::Review>(events[0]).project_id, "");
}

// The byte 0xC3 opens a two-byte UTF-8 sequence that never ends, so the string cannot be written
// as JSON. The refusal comes before the sink, which then holds just the second event.
TEST(BackendEvents, CodexEventRefusesValuesWithoutAJsonForm) {
    TempDir dir;
    testing::TestBackend test(dir.path());
    ASSERT_FALSE(emit_codex_event(test.backend, Json(std::string("\xc3"))).has_value());
    ASSERT_TRUE(emit_codex_event(test.backend, Json{{"saved", true}}).has_value());
    auto events = test.sink->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(event_payload(events[0]), (Json{{"saved", true}}));
}

TEST(EnsureDirectory, CreatesOrGivesTheHostsMessage) {
    TempDir dir;
    testing::TestBackend test(dir.path());
    ASSERT_TRUE(ensure_directory(test.backend, dir / "home" / ".agents" / "skills",
                                 dir / "home" / ".agents")
                    .has_value());
    EXPECT_TRUE(std::filesystem::is_directory(dir / "home" / ".agents" / "skills"));

    testing::write_text(dir / "blocker", "x");
    // The parent is a file, so creation must fail. The message names the folder asked for, the
    // second argument, and not the path given as the third.
    auto folder = dir / "blocker" / "skills";
    auto result = ensure_directory(test.backend, folder, dir / "blocker");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "Cannot create " + folder.string() + ". Check its permissions.");
}

// The folder can vanish while the backend runs. A caller that asks data_folder for the path just
// before writing gets a folder that exists, as the store written next shows.
TEST(DataFolder, RecreatesTheFolderWhenItHasGone) {
    TempDir dir;
    testing::TestBackend test(dir.path());
    std::filesystem::remove_all(dir / "data");
    auto folder = data_folder(test.backend);
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(*folder, dir / "data");
    EXPECT_TRUE(std::filesystem::is_directory(dir / "data"));
    ASSERT_TRUE(write_json_store(*folder / "projects.json", OrderedJson::array()).has_value());
    EXPECT_EQ(testing::read_text(dir / "data" / "projects.json"), "[]");
}

// The key is the root's text, letter case included: "thesis" and "Thesis" get different locks, and
// a build recorded for one is not found for the other. Asking again with the same text must return
// the same lock, or two builds of one project would not exclude each other.
TEST(LatexService, LocksAndRecordsAreKeyedByExactRootText) {
    LatexService service;
    auto lower = service.project_lock("/home/u/thesis");
    auto upper = service.project_lock("/home/u/Thesis");
    EXPECT_NE(lower, upper);
    EXPECT_EQ(lower, service.project_lock("/home/u/thesis"));

    service.record_build("/home/u/thesis", {"/b1", "main"});
    // A second record for the same root replaces the first, so the lookup gives "/b2".
    service.record_build("/home/u/thesis", {"/b2", "paper"});
    EXPECT_EQ(service.find_build("/home/u/thesis")->build_dir, "/b2");
    EXPECT_FALSE(service.find_build("/home/u/Thesis").has_value());
    service.clear_builds();
    EXPECT_FALSE(service.find_build("/home/u/thesis").has_value());
}

TEST(LatexService, WaitingBuildGetsTheFirstReleasedPermit) {
    LatexService service;
    std::vector<Semaphore::Permit> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(std::move(*service.compile_permits().try_acquire()));
    EXPECT_FALSE(service.compile_permits().try_acquire().has_value());
    // This signal is never set, so the wait below can end with a permit only through a release,
    // not through a cancel.
    Watch<bool> shutdown(false);
    auto waiting = spawn([&] {
        auto receiver = shutdown.subscribe();
        return service.compile_permits().acquire_or_cancel(receiver).has_value();
    });
    // Destroying the permit gives it back. Whether the other thread is already waiting or has yet
    // to ask, it finds this one, so the test needs no pause before the release.
    held.pop_back();
    EXPECT_TRUE(waiting.join().value());
}

} // namespace
} // namespace quillora

/*
 * Exercises registering, finding, relocating and renaming projects on real folders below a
 * temporary directory. The fixture gives each test its own directory and backend, and the tests
 * compare both the returned project and the text of data/projects.json, so most error wording and
 * the file's layout are pinned here. The rename tests set a step hook that changes the tree, or
 * ends the process, between recording a move and completing it. That hook is shared state outside
 * the fixture: a test that sets it in its own process clears it again before the captured locals
 * go away. The later tests cover refusals caused by a pending review, a poisoned lock and a
 * shutdown.
 */
#include "core/backend/lifecycle.hpp"
#include "core/projects/file_access.hpp"
#include "core/projects/file_operations.hpp"
#include "core/projects/registry.hpp"
#include "platform/fs/tree_writer.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sys/wait.h>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::TestBackend;

// Compared as a whole string for both relocate and rename, so the two must refuse with the same
// wording.
constexpr const char* k_locked = "Project is locked by an agent turn or pending review";

// Drops the value and keeps the outcome, so that calls returning different result types fit one
// table of functions returning Status.
template <class T> Status to_status(const Result<T>& result) {
    if (!result)
        return failure(result.error());
    return {};
}

// Member order matters: the backend is built from the temporary directory's path, so the directory
// is declared first and, as members are destroyed in reverse, outlives the backend.
class RegistryTest : public ::testing::Test {
  protected:
    TempDir temp;
    TestBackend test{temp.path()};
    const Backend& backend() { return test.backend; }
    fs::path registry() { return temp / "data/projects.json"; }
    // Creates missing parents too, and accepts a folder that is already there, so it can be called
    // again with the same name inside a loop.
    fs::path folder(const std::string& name) {
        fs::create_directories(temp / name);
        return temp / name;
    }
};

// One folder keeps one id, however its path is written: later registrations return the first entry
// and leave the registry's bytes as they were.
TEST_F(RegistryTest, RegistersOnceUnderEveryWayOfWritingTheFolder) {
    auto root = folder("papers/thesis");
    fs::create_directory_symlink(root, temp / "shortcut");
    auto first = register_project(backend(), root);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->root, root);
    EXPECT_EQ(first->name, "thesis");
    // 36 is the length of a UUID in text form: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(first->id.size(), 36u);
    auto stored = testing::read_text(registry());
    // Pins the exact layout: two-space indent, keys in the order id, root, name, and no newline
    // after the closing bracket.
    EXPECT_EQ(stored, "[\n  {\n    \"id\": \"" + first->id + "\",\n    \"root\": \"" +
                          root.string() + "\",\n    \"name\": \"thesis\"\n  }\n]");

    // A trailing slash, doubled slashes with a dot, a detour through the parent, and a symbolic
    // link. The first three can be settled on the text, but the link has to be resolved on disk.
    for (auto other : {fs::path(root.string() + "/"), fs::path(root.string() + "//./"),
                       temp / "papers/../papers/thesis", temp / "shortcut"}) {
        SCOPED_TRACE(other);
        auto again = register_project(backend(), other);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(again->id, first->id);
    }
    // Equal ids alone would not show this: a second entry or a rewritten root would change the
    // text.
    EXPECT_EQ(testing::read_text(registry()), stored);
    auto found = find_project(backend(), first->id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->root, root);
}

// A plain file and a missing path fail with different messages, and a failed registration does not
// even create the registry file.
TEST_F(RegistryTest, RegisterFailures) {
    testing::write_text(temp / "file.tex", "x");
    auto file = register_project(backend(), temp / "file.tex");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), "Project must be a directory");
    auto missing = register_project(backend(), temp / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(registry()));
}

// A registry that is absent or an empty list means no projects, while one that cannot be parsed is
// an error and must survive a registration attempt.
TEST_F(RegistryTest, RegistryFileStates) {
    EXPECT_EQ(find_project(backend(), "x").error(), "Unknown project");
    testing::write_text(registry(), "[]");
    EXPECT_EQ(find_project(backend(), "x").error(), "Unknown project");
    // Registered while the file is still valid, so that the loop below has a real id to look up
    // after the file is overwritten.
    auto added = register_project(backend(), folder("a"));
    ASSERT_TRUE(added) << added.error();

    // Each message is a fragment looked for inside the error, not the whole text. The cases go
    // from broken syntax, through a wrong outer type, to a missing field and a field of the wrong
    // type.
    const std::pair<const char*, const char*> broken[] = {
        {"{not json", "key must be a string at line 1 column 1"},
        {"{}", "expected a sequence"},
        {"[{\"id\": \"x\", \"root\": \"/\"}]", "missing field `name`"},
        {"[{\"id\": 3, \"root\": \"/\", \"name\": \"n\"}]", "invalid type: integer `3`"},
    };
    for (auto [text, message] : broken) {
        SCOPED_TRACE(text);
        testing::write_text(registry(), text);
        auto registered = register_project(backend(), folder("b"));
        ASSERT_FALSE(registered);
        EXPECT_NE(registered.error().find(message), std::string::npos) << registered.error();
        // Writing a fresh list here would lose whatever entries the unreadable file still holds,
        // so the text must stay byte for byte.
        EXPECT_EQ(testing::read_text(registry()), text);
        EXPECT_FALSE(find_project(backend(), added->id));
    }
    // Extra keys are ignored; the first of two equal ids wins.
    testing::write_text(registry(), "[{\"id\":\"i\",\"root\":\"/r1\",\"name\":\"one\",\"x\":1},"
                                    "{\"id\":\"i\",\"root\":\"/r2\",\"name\":\"two\"}]");
    EXPECT_EQ(find_project(backend(), "i")->name, "one");
}

// Relocating points an existing id at another folder and takes the name from that folder. It
// changes the registry entry and moves nothing on disk.
TEST_F(RegistryTest, RelocateRules) {
    auto a = *register_project(backend(), folder("a"));
    auto b = *register_project(backend(), folder("b"));
    auto moved = folder("moved");

    auto onto_other = relocate_project(backend(), a.id, temp / "b");
    EXPECT_EQ(onto_other.error(), "Directory already registered");
    // The id is unknown and the target is taken, yet the answer is about the target: this pins
    // which of the two errors wins.
    auto unknown_onto_other =
        relocate_project(backend(), "9b2f7c1e-3d4a-4b5c-8d6e-7f8091a2b3c4", temp / "b");
    EXPECT_EQ(unknown_onto_other.error(), "Directory already registered");
    auto unknown = relocate_project(backend(), "9b2f7c1e-3d4a-4b5c-8d6e-7f8091a2b3c4", moved);
    EXPECT_EQ(unknown.error(), "Unknown project");
    // An id that is no UUID must fail, but the wording is left open here.
    EXPECT_FALSE(relocate_project(backend(), "not-a-uuid", moved));

    testing::write_text(temp / "file", "x");
    EXPECT_EQ(relocate_project(backend(), a.id, temp / "file").error(),
              "Project must be a directory");

    auto relocated = relocate_project(backend(), a.id, moved);
    ASSERT_TRUE(relocated) << relocated.error();
    EXPECT_EQ(relocated->id, a.id);
    EXPECT_EQ(relocated->root, moved);
    EXPECT_EQ(relocated->name, "moved");
    // The old folder stays where it was, because only the record was changed.
    EXPECT_TRUE(fs::exists(temp / "a"));
    // A project's own folder does not count as already registered when the project is relocated
    // onto it.
    auto self = relocate_project(backend(), b.id, temp / "b");
    ASSERT_TRUE(self) << self.error();
    // Reads the first project back after the second one was relocated, to show that saving one
    // entry keeps the other.
    EXPECT_EQ(find_project(backend(), a.id)->root, moved);
}

// Unlike relocating, renaming moves the folder itself within its parent and then has the registry
// follow, with the id unchanged.
TEST_F(RegistryTest, RenameRules) {
    auto project = *register_project(backend(), folder("box/paper"));
    testing::write_text(temp / "box/paper/main.tex", "x");
    folder("box/taken");
    // The name must be a single path component: empty, the two dot names, and names with a slash,
    // backslash or colon are refused, although Linux itself would allow the last two.
    for (const char* name : {"", ".", "..", "a/b", "a\\b", "c:d"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(rename_project(backend(), project.id, name).error(), "Invalid directory name");
    }
    EXPECT_EQ(rename_project(backend(), project.id, "taken").error(), "Destination exists");
    EXPECT_EQ(rename_project(backend(), "9b2f7c1e-3d4a-4b5c-8d6e-7f8091a2b3c4", "x").error(),
              "Unknown project");

    // Spaces at both ends are part of the name and must be kept, both in the returned project and
    // on disk.
    auto renamed = rename_project(backend(), project.id, " New name ");
    ASSERT_TRUE(renamed) << renamed.error();
    EXPECT_EQ(renamed->id, project.id);
    EXPECT_EQ(renamed->name, " New name ");
    EXPECT_EQ(renamed->root, temp / "box/ New name ");
    EXPECT_TRUE(fs::exists(temp / "box/ New name /main.tex"));
    EXPECT_FALSE(fs::exists(temp / "box/paper"));
    EXPECT_EQ(find_project(backend(), project.id)->root, renamed->root);
}

// An existence check that follows links reports a dangling link as absent, so this destination
// looks free. The refusal carries the system's own error 17 instead of the "Destination exists"
// given for a real folder.
TEST_F(RegistryTest, RenameNeverReplacesADanglingLink) {
    auto project = *register_project(backend(), folder("box/paper"));
    fs::create_symlink(temp / "nowhere", temp / "box/ghost");
    auto renamed = rename_project(backend(), project.id, "ghost");
    ASSERT_FALSE(renamed);
    EXPECT_EQ(renamed.error(), "File exists (os error 17)");
    EXPECT_TRUE(fs::is_symlink(temp / "box/ghost"));
    EXPECT_TRUE(fs::exists(temp / "box/paper"));
}

// A link at the registered path, there before the rename or put there just before the folder
// moves (the folder there or, for a moment, nowhere when the rename looked): the link is never
// renamed in the folder's place (the registry would then name a link), the rename fails naming
// the root, and the folder the link leads to is untouched.
TEST_F(RegistryTest, ARenameNeverMovesALinkAtTheRegisteredPath) {
    // Before puts the link there ahead of the call. BeforeTheMove swaps it in from the hook.
    // BeforeTheMoveAfterNone takes the folder away ahead of the call and adds the link from the
    // hook, so the rename first finds nothing there.
    enum class When { Before, BeforeTheMove, BeforeTheMoveAfterNone };
    struct Case {
        const char* name;
        When when;
        std::string error;
    };
    const auto root = temp / "box/paper";
    const std::vector<Case> cases = {
        {"before", When::Before, root.native() + ": " + ProjectHandle::k_project_folder_is_link},
        {"during", When::BeforeTheMove, root.native() + ": " + TreeWriter::k_moved_text},
        {"during, nothing there first", When::BeforeTheMoveAfterNone,
         root.native() + ": No such file or directory (os error 2)"},
    };
    auto project = *register_project(backend(), folder("box/paper"));
    testing::write_text(temp / "outside/keep-me.txt", "outside");
    // Taken before any link leads here, and compared after each case to show that nothing was
    // changed through the link.
    auto outside = testing::tree_snapshot(temp / "outside");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Leaves the real folder at "aside" and a link to "outside" in its place; the end of the
        // loop undoes exactly that.
        auto swap = [&] { testing::swap_for_link(root, temp / "aside", temp / "outside"); };
        if (c.when == When::Before)
            swap();
        if (c.when == When::BeforeTheMoveAfterNone)
            fs::rename(root, temp / "aside");
        // The hook refers to this iteration's locals, so it is cleared straight after the rename,
        // before any assertion can leave the test.
        if (c.when != When::Before)
            set_rename_step_hook([&](RenameStep step) {
                // Recorded is reached after the move is written down but before the folder moves,
                // which is the gap these cases aim at.
                if (step != RenameStep::Recorded)
                    return;
                if (c.when == When::BeforeTheMove)
                    swap();
                else
                    fs::create_directory_symlink(temp / "outside", root);
            });
        auto renamed = rename_project(backend(), project.id, "renamed");
        set_rename_step_hook(nullptr);
        ASSERT_FALSE(renamed);
        EXPECT_EQ(renamed.error(), c.error);
        // symlink_status looks at the entry itself, so a link that had been moved here would be
        // noticed whatever it leads to.
        EXPECT_FALSE(fs::exists(fs::symlink_status(temp / "box/renamed")));
        if (c.when != When::BeforeTheMoveAfterNone) {
            EXPECT_TRUE(fs::is_symlink(root));
        }
        EXPECT_EQ(testing::tree_snapshot(temp / "outside"), outside);
        // Read while the real folder is still at "aside": the failed rename must leave the entry
        // naming the old path.
        EXPECT_EQ(find_project_record(backend(), project.id)->root, root);
        // Removes the link and not the folder behind it. The real folder then goes back, since the
        // next case starts from the same registered project.
        fs::remove(root);
        fs::rename(temp / "aside", root);
    }
}

// Another folder put at the registered path just before the move, and its put-back blocked by
// something put there after the move: the rename fails saying where that folder was left, and
// keeps no record of the move (it would make that folder the project once the registered path is
// free again).
TEST_F(RegistryTest, ARenameWhosePutBackFailsSaysWhereTheFolderIs) {
    const auto root = temp / "box/paper";
    const auto renamed_root = temp / "box/renamed";
    auto project = *register_project(backend(), folder("box/paper"));
    // Acts at both steps: first another folder takes the project's place and gets moved by the
    // rename, then a plain file occupies the old path so that the moved folder cannot be put back.
    set_rename_step_hook([&](RenameStep step) {
        if (step == RenameStep::Recorded) {
            fs::rename(root, temp / "aside");
            testing::write_text(root / "theirs.txt", "theirs");
        }
        if (step == RenameStep::FolderMoved)
            testing::write_text(root, "in the way");
    });
    auto renamed = rename_project(backend(), project.id, "renamed");
    set_rename_step_hook(nullptr);
    ASSERT_FALSE(renamed);
    // The message joins the registered path, the reason, the place where the foreign folder now
    // lies, and the system error that stopped the put-back.
    EXPECT_EQ(renamed.error(), root.native() + ": " + TreeWriter::k_moved_text +
                                   "; what stood there is now at " + renamed_root.native() +
                                   ": File exists (os error 17)");
    EXPECT_EQ(testing::read_text(renamed_root / "theirs.txt"), "theirs");
    // Frees the registered path, the moment at which a leftover record could take effect. The
    // entry must still name the old path.
    fs::remove(root);
    EXPECT_EQ(find_project_record(backend(), project.id)->root, root);
}

// A rename killed at each of its steps leaves a project that is found: every lookup finds the
// folder where it is, the next start writes that place into the registry and removes the record,
// and the project can be renamed again.
TEST_F(RegistryTest, ARenameKilledAtAnyStepLeavesTheProjectFound) {
    // Killed at Recorded, the folder has not moved and is still at box/paper; killed at
    // FolderMoved, it is already at box/renamed although the registry has not been updated.
    struct Case {
        RenameStep step;
        const char* at; // where the folder is after the kill
    };
    for (const auto& [step, at] :
         {Case{RenameStep::Recorded, "box/paper"}, Case{RenameStep::FolderMoved, "box/renamed"}}) {
        SCOPED_TRACE(at);
        // The previous round ends with its folder at box/again and an entry for it, so both are
        // cleared and the project gets a new registration.
        fs::remove_all(temp / "box");
        fs::remove(registry());
        auto project = *register_project(backend(), folder("box/paper"));
        testing::write_text(temp / "box/paper/main.tex", "kept");
        // A fork copies only the calling thread, so a lock held by another thread at that moment
        // would stay locked in the child.
        pid_t pid = testing::fork_when_threads_sleep();
        if (pid == 0) {
            // Set in the child alone. The parent has its own memory, so its later rename to
            // "again" runs without this hook.
            set_rename_step_hook([step](RenameStep reached) {
                // _exit skips destructors and exit handlers, so the child neither tidies up the
                // rename nor deletes the temporary directory the parent still uses.
                if (reached == step)
                    ::_exit(42);
            });
            (void)rename_project(backend(), project.id, "renamed");
            ::_exit(1);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Status 42 proves that the wanted step was reached; 1 would mean that the rename returned
        // without being stopped there.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
        ASSERT_TRUE(fs::exists(temp / at / "main.tex"));

        // Looked up before any restart, so the folder has to be found from what the killed rename
        // left on disk.
        auto found = find_project(backend(), project.id);
        ASSERT_TRUE(found) << found.error();
        EXPECT_EQ(found->root, temp / at);
        auto read = read_project_file(backend(), project.id, "main.tex");
        ASSERT_TRUE(read) << read.error();
        { TestBackend restarted(temp.path()); }
        // The closing quote is part of the search, so the stored root must end at this folder and
        // a longer path starting the same way does not match.
        EXPECT_NE(testing::read_text(registry()).find((temp / at).string() + "\""),
                  std::string::npos);
        // An empty path means that no entry with this prefix is left in the data folder.
        EXPECT_EQ(testing::entry_with_prefix(temp / "data", "project-rename-"), fs::path());
        auto again = rename_project(backend(), project.id, "again");
        ASSERT_TRUE(again) << again.error();
        EXPECT_TRUE(fs::exists(temp / "box/again/main.tex"));
    }
}

// The lock guards changes to where a project lives. Registering the same folder again only returns
// the existing entry, so it is still allowed.
TEST_F(RegistryTest, LockedProjectRefusesRelocateAndRenameButRegisters) {
    auto project = *register_project(backend(), folder("p"));
    // The file is empty, so its presence under the project's id is enough to lock the project.
    testing::write_text(temp / ("data/review-" + project.id + ".json"), "");
    EXPECT_EQ(relocate_project(backend(), project.id, folder("q")).error(), k_locked);
    EXPECT_EQ(rename_project(backend(), project.id, "r").error(), k_locked);
    EXPECT_TRUE(fs::exists(temp / "p"));
    auto again = register_project(backend(), temp / "p");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->id, project.id);
}

// An exception that passes through a held guard marks the lock as poisoned, and later changes are
// refused because the state behind it may be half written.
TEST_F(RegistryTest, PoisonedLockRefusesChanges) {
    try {
        // The guard must still be alive at the throw: its destructor then runs during unwinding,
        // which is how the failure is noticed.
        auto guard = backend()->projects_lock.lock();
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(register_project(backend(), folder("p")).error(),
              "poisoned lock: another task failed inside");
}

// A command that was already inside its operation when the shutdown began, and whose wait for the
// data folder's lock ends after it (here: the lock is free), gives the lock back and changes
// nothing.
TEST_F(RegistryTest, ChangesThatGetTheLockAfterTheShutdownBeganAreRefused) {
    // Everything is set up ahead of the shutdown, because registering is itself one of the
    // operations refused after it.
    auto project = *register_project(backend(), folder("p"));
    auto other = folder("q");
    testing::write_text(temp / "p/main.tex", "kept");
    auto stored = testing::read_text(registry());
    shutdown_backend(backend());
    struct Case {
        const char* name;
        // Stored as functions so that each change runs inside the loop, after the shutdown has
        // begun.
        std::function<Status()> change;
    };
    const std::vector<Case> cases = {
        {"register", [&] { return to_status(register_project(backend(), other)); }},
        {"relocate", [&] { return to_status(relocate_project(backend(), project.id, other)); }},
        {"rename", [&] { return to_status(rename_project(backend(), project.id, "r")); }},
        {"write",
         [&] {
             // One byte that differs from the stored "kept", so a write that went through would
             // show in the check at the end.
             const std::uint8_t byte = 'x';
             return to_status(write_project_file(backend(), project.id, "main.tex",
                                                 std::span(&byte, 1), std::nullopt));
         }},
        {"mkdir",
         [&] { return mutate_project_path(backend(), project.id, "made", "mkdir", std::nullopt); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto changed = c.change();
        ASSERT_FALSE(changed);
        EXPECT_EQ(changed.error(), "Backend is shutting down");
    }
    // Checked after all five attempts: registry, file content, new folder and rename target must
    // show no trace of them.
    EXPECT_EQ(testing::read_text(registry()), stored);
    EXPECT_EQ(testing::read_text(temp / "p/main.tex"), "kept");
    EXPECT_FALSE(fs::exists(temp / "p/made"));
    EXPECT_FALSE(fs::exists(temp / "r"));
}

// The root has no last component and gives an empty name. A byte that is not valid UTF-8 becomes
// the replacement character U+FFFD, whose encoding is EF BF BD.
TEST_F(RegistryTest, ShortNames) {
    EXPECT_EQ(folder_name("/"), "");
    EXPECT_EQ(folder_name("/a/b"), "b");
    EXPECT_EQ(folder_name(std::string("/a/\xff")), "\xEF\xBF\xBD");
    // Doubled slashes, a dot component and a trailing slash do not matter, but letter case does.
    EXPECT_TRUE(same_root("/a//b/./", "/a/b"));
    EXPECT_FALSE(same_root("/a/B", "/a/b"));
}

} // namespace
} // namespace quillora

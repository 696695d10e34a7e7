// A dead history step's marker acts inside the git folder only, on the lock files that are still
// the very files the step made: a killed step leaves nothing the next step cannot clear, a live
// git's lock where ours would be stays (the same file), and a planted marker removes nothing.
#include "core/history/labels.hpp"
#include "core/history/recording.hpp"
#include "core/history/snapshots.hpp"
#include "core/history/status.hpp"
#include "core/history/storage/held_refs.hpp"
#include "core/history/storage/step_marker.hpp"
#include "platform/json/json_store.hpp"
#include "platform/runtime/watch.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/history/recorded_project.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/stored_history_state.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::expect_history_goes_on;
using testing::git;
using testing::trimmed;
using testing::write_bytes;
using Project = testing::RecordedProject;

// Kills history steps in forked children and checks what the next step, run in the parent, does
// with the lock files and markers they leave. The hooks that end a child are set in the child
// alone, so the parent's steps run undisturbed. Other tests plant a marker or a live git's lock by
// hand and check that it outlasts the steps that follow. Files are compared by device and inode,
// which tell a file left alone from an equal one put in its place; they are read without following
// links, so a link has an identity of its own.
FileIdentity identity_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// The files below `folder` whose names end with ".lock", and the markers.
std::vector<std::string> locks_and_markers(const fs::path& folder) {
    // The order is whatever the directory walk gives, so callers test the list for emptiness and
    // do not rely on the position of an entry.
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        auto name = entry.path().filename().string();
        if (name.ends_with(".lock") || name.starts_with(k_step_marker_prefix))
            found.push_back(entry.path().lexically_relative(folder).string());
    }
    return found;
}

// The moments a step is killed at: the Nth moment of the marker's lock making (counted over the
// step), or a moment of the step itself.
struct KillAt {
    // Counting begins at one, so zero matches no moment; it is the value for rows that are killed
    // by a recording or label step instead.
    int marker_moment = 0; // 1: the first lock's staged note, 2: its identity's note, ...
    std::optional<RecordingStep> recording;
    std::optional<LabelStep> label;
};

// Runs `step` in a child that ends abruptly at `at`; gives the child's exit code (42: killed).
int killed_at(const KillAt& at, const std::function<bool()>& step) {
    pid_t pid = testing::fork_when_threads_sleep();
    if (pid == 0) {
        int moments = 0;
        // The hooks end the child with _exit, which runs no destructors or exit handlers, so locks
        // held at that moment stay on disk as they would after a kill.
        set_step_marker_hook([&](MarkerStep) {
            // The counter runs over the whole step: with 4, three moments pass and the child ends
            // at the fourth.
            if (++moments == at.marker_moment)
                ::_exit(42);
        });
        set_recording_hook([&](RecordingStep reached) {
            // An empty optional equals no step, so a row that leaves this field out is not stopped
            // here.
            if (at.recording == reached)
                ::_exit(42);
        });
        set_label_hook([&](LabelStep reached) {
            if (at.label == reached)
                ::_exit(42);
        });
        ::_exit(step() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A step that runs to its end exits with 0 or 1, so 42 proves that the chosen moment was
    // reached. A child ended by a signal gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The file is changed first so that the snapshot has something to record and goes through its
// locks.
bool snapshot(const Project& project) {
    write_bytes(project.root / "main.tex", "killed\n");
    return static_cast<bool>(snapshot_history(project.root, "docs(history): killed"));
}

TEST(DeadStepLocks, AKilledSnapshotLeavesNothingTheNextStepCannotClear) {
    // The index lock, the branch's, HEAD's (for HEAD's log): each staged, then noted, then named.
    const KillAt points[] = {{1},
                             {2},
                             {3},
                             {4},
                             {5},
                             {6},
                             {0, RecordingStep::LockTaken},
                             {0, RecordingStep::IndexReplacing}};
    // The numbered points come in pairs, a lock's staged note and then its identity's: 1 and 2 for
    // the index lock, 3 and 4 for the branch's, 5 and 6 for HEAD's. The last two rows have a
    // marker moment of zero and are killed at a moment of the recording.
    for (const auto& at : points) {
        SCOPED_TRACE(at.marker_moment);
        Project project;
        ASSERT_EQ(killed_at(at, [&] { return snapshot(project); }), 42);
        // The kill has to leave something behind, or the empty list expected at the end would
        // prove nothing.
        EXPECT_FALSE(locks_and_markers(project.git_dir()).empty());
        expect_history_goes_on(project, "v2\n");
        EXPECT_EQ(locks_and_markers(project.git_dir()), std::vector<std::string>{});
    }
}

// After a killed step, a live git takes an empty lock where ours would be (git keeps the branch
// lock empty through `git reflog expire`, packed-refs.lock through `git pack-refs`, a tag's
// through its deletion): the next step leaves that very file where it is.
TEST(DeadStepLocks, ALiveGitsEmptyLockWhereOursWouldBeStaysTheSameFile) {
    // Each row names the step to kill, the moment, and the lock path that the live git takes
    // afterwards. The moments lie before that lock gets its name, so the path is still free when
    // the test writes there.
    enum class Step { Snapshot, AddLabel, RemovePackedLabel, RemoveLabel };
    struct Case {
        const char* name;
        Step step;
        KillAt at;
        const char* lock;
    };
    const Case cases[] = {
        {"snapshot, before the branch lock",
         Step::Snapshot,
         {0, RecordingStep::BranchLocking},
         "refs/heads/master.lock"},
        {"snapshot, the branch lock staged", Step::Snapshot, {4}, "refs/heads/master.lock"},
        {"label added", Step::AddLabel, {0, std::nullopt, LabelStep::Writing}, "refs/tags/v1.lock"},
        {"label added, its lock staged", Step::AddLabel, {2}, "refs/tags/v1.lock"},
        {"packed label removed",
         Step::RemovePackedLabel,
         {0, std::nullopt, LabelStep::Writing},
         "packed-refs.lock"},
        {"packed label removed, the list's lock staged",
         Step::RemovePackedLabel,
         {4},
         "packed-refs.lock"},
        {"label removed",
         Step::RemoveLabel,
         {0, std::nullopt, LabelStep::Writing},
         "refs/tags/v1.lock"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Project project;
        auto head = project.head();
        // The removal rows need a label to remove, while the adding rows must start without it.
        if (test.step != Step::AddLabel) {
            ASSERT_TRUE(add_history_label(project.root, head, "v1"));
        }
        // Packing moves the tag from its own file into packed-refs, so that removing it has to
        // rewrite that list under packed-refs.lock.
        if (test.step == Step::RemovePackedLabel) {
            ASSERT_EQ(git(project.root, {"pack-refs", "--all"}).exit_code, 0);
        }
        int code = killed_at(test.at, [&] {
            switch (test.step) {
            case Step::Snapshot:
                return snapshot(project);
            case Step::AddLabel:
                return static_cast<bool>(add_history_label(project.root, head, "v1"));
            // Both removal rows end here; they differ only in whether the tag was packed before.
            default:
                return static_cast<bool>(remove_history_label(project.root, "v1"));
            }
        });
        ASSERT_EQ(code, 42);
        auto lock = project.git_dir() / test.lock;
        // Had the killed step left a file of this name, the one written next would not stand for a
        // live git's lock but overwrite the dead step's.
        ASSERT_FALSE(fs::exists(lock));
        write_bytes(lock, "");
        auto live = identity_of(lock);
        // The next step: a snapshot (which meets the branch lock as busy) and a label of its own.
        write_bytes(project.root / "main.tex", "next\n");
        (void)snapshot_history(project.root, "docs(history): next");
        (void)add_history_label(project.root, head, "other");
        // The results of the two steps are ignored, since a held lock may well refuse them. Size
        // and existence alone would also fit a lock that was deleted and made again empty; the
        // identity is what shows that this file was never touched.
        ASSERT_TRUE(fs::exists(lock));
        EXPECT_EQ(identity_of(lock), live);
        EXPECT_EQ(fs::file_size(lock), 0u);
        // The live git finishes first: the interrupted change can be retried only once its lock is
        // out of the way.
        fs::remove(lock);
        ASSERT_TRUE(retry_history(project.root));
        expect_history_goes_on(project, "v3\n");
    }
}

// A marker's line as a dead step writes it for a lock file it made.
std::string identified(const std::string& path, const std::string& content, FileIdentity id) {
    // The line carries path, content and identity together. Plants pass the true content and
    // identity of their target, so that the path is the one thing wrong with the note. The line
    // feed matters because a marker holds one note per line.
    return Json{{"lock", path}, {"content", content}, {"device", id.device}, {"inode", id.inode}}
               .dump() +
           "\n";
}

TEST(DeadStepLocks, APlantedMarkerActsInsideTheGitFolderOnly) {
    enum class Step { Snapshot, AddLabel, RemoveLabel };
    // Each plant makes its files and gives the marker's lines.
    using Plant = std::function<std::string(const Project&, const fs::path& outside)>;
    struct Case {
        const char* name;
        Plant plant;
    };
    // Writes a file of the user's outside the git folder, which has to come through the step
    // unchanged, and gives its path for the note.
    auto outside_file = [](const fs::path& outside, const std::string& name) {
        write_bytes(outside / name, "the user's\n");
        return outside / name;
    };
    const Case cases[] = {
        {"through a link to an outside folder",
         [&](const Project& project, const fs::path& outside) {
             // The link lies inside the git folder but leads out of it, so a path such as
             // "zz/poetry.lock" looks local by its text alone. The three notes try the same way
             // out as an identified lock, a staged file and a bare lock name.
             fs::create_directory_symlink(outside, project.git_dir() / "zz");
             auto file = outside_file(outside, "poetry.lock");
             write_bytes(outside / "x.quillora-plant-1.lock", "");
             return identified("zz/poetry.lock", "the user's\n", identity_of(file)) +
                    Json{{"staged", "zz/x.quillora-plant-1.lock"}}.dump() + "\n" +
                    Json{{"lock", "zz/index.orvel-1.tmp.lock"}}.dump() + "\n";
         }},
        {"through a link to another repository's git folder",
         [&](const Project& project, const fs::path& outside) {
             testing::git_init(outside / "other");
             auto lock = outside / "other/.git/index.lock";
             // An empty lock, as a live git of the other repository might hold it; the note's
             // empty content and its identity both match.
             write_bytes(lock, "");
             fs::create_directory_symlink(outside / "other/.git", project.git_dir() / "rr");
             return identified("rr/index.lock", "", identity_of(lock));
         }},
        {"a link as the last part",
         [&](const Project& project, const fs::path& outside) {
             auto file = outside_file(outside, "last.lock");
             fs::create_symlink(file, project.git_dir() / "last.lock");
             // The identity is that of the link and not of its target, so the note agrees with
             // what lies at that path in the git folder.
             return identified("last.lock", "the user's\n",
                               identity_of(project.git_dir() / "last.lock"));
         }},
        {"\"..\" parts and absolute paths",
         [&](const Project&, const fs::path& outside) {
             auto file = outside_file(outside, "abs.lock");
             // The last note begins inside the git folder and climbs out: "refs/.." is the git
             // folder again, and the next ".." is the project's root.
             return identified("../../outside/abs.lock", "the user's\n", identity_of(file)) +
                    Json{{"lock", file.string()}}.dump() + "\n" +
                    Json{{"staged", "refs/../../x.quillora-plant-1.lock"}}.dump() + "\n";
         }},
        {"no content or identity, naming a live lock",
         [&](const Project& project, const fs::path&) {
             write_bytes(project.git_dir() / "refs/heads/master.lock", "");
             // The notes name a lock that exists, the second even with its right content, but none
             // carries an identity, so nothing shows that a dead step made this file.
             return Json{{"lock", "refs/heads/master.lock"}}.dump() + "\n" +
                    Json{{"lock", "refs/heads/master.lock"}, {"content", ""}}.dump() + "\n" +
                    Json{{"staged", "refs/heads/master.lock"}}.dump() + "\n";
         }},
        {"not a note", [&](const Project&, const fs::path&) { return std::string("[1]\n"); }},
    };
    // Six plants by three steps make eighteen runs, each with a project and an outside folder of
    // its own, so one run's leftovers cannot reach the next.
    for (const auto& test : cases) {
        for (auto step : {Step::Snapshot, Step::AddLabel, Step::RemoveLabel}) {
            SCOPED_TRACE(std::string(test.name) + ", step " + std::to_string(int(step)));
            testing::TempDir place;
            auto outside = place / "outside";
            fs::create_directories(outside);
            Project project;
            // This label is what the removal step removes. It is added before the plant, so that
            // the step under test is the first to meet the marker.
            ASSERT_TRUE(add_history_label(project.root, project.head(), "kept"));
            auto lines = test.plant(project, outside);
            auto marker = project.git_dir() / (std::string(k_step_marker_prefix) + "plant");
            write_bytes(marker, "{\"began\":1}\n" + lines);
            auto git_before = testing::tree_snapshot(project.git_dir() / "refs/heads");
            // Taken after the plant has made its files, so they belong to the state that must be
            // kept.
            auto outside_before = testing::tree_snapshot(outside);
            // Identities are held beside the tree's snapshot to catch a file that was removed and
            // written again with the same bytes.
            std::map<std::string, FileIdentity> identities;
            for (const auto& entry : fs::recursive_directory_iterator(outside))
                identities[entry.path().string()] = identity_of(entry.path());
            write_bytes(project.root / "main.tex", "v2\n");
            // A step may be refused, as a snapshot is while the branch's lock is held, so its
            // outcome is noted here and not asserted.
            bool done = false;
            if (step == Step::Snapshot)
                done = static_cast<bool>(
                    snapshot_history(project.root, "docs(history): beside a plant"));
            else if (step == Step::AddLabel)
                done = static_cast<bool>(add_history_label(project.root, project.head(), "new"));
            else
                done = static_cast<bool>(remove_history_label(project.root, "kept"));
            EXPECT_EQ(testing::tree_snapshot(outside), outside_before);
            for (const auto& [path, identity] : identities)
                EXPECT_EQ(identity_of(path), identity) << path;
            // The branch folder is compared only while a lock stands in it; in the other rows a
            // snapshot moves the branch and so changes this folder.
            if (fs::exists(project.git_dir() / "refs/heads/master.lock")) {
                EXPECT_EQ(testing::tree_snapshot(project.git_dir() / "refs/heads"), git_before);
            }
            // The marker stays for the user to look at, and the stored warning is how they learn
            // of it. A warning is required whatever the step's outcome, its wording only after a
            // step that succeeded.
            EXPECT_TRUE(fs::exists(marker));
            auto warning = testing::stored_history_state(project.root)->warning;
            ASSERT_TRUE(warning);
            if (done) {
                EXPECT_NE(warning->find(marker.string() +
                                        ": a dead history step's marker, left for the user: "),
                          std::string::npos)
                    << *warning;
            }
        }
    }
}

// The texts are compared whole, down to the class and code numbers, so a change of wording in
// either operation shows here.
TEST(DeadStepLocks, LabelsAnswerWithTheLibrarysOwnTexts) {
    Project project;
    ASSERT_TRUE(add_history_label(project.root, project.head(), "v1"));
    auto duplicate = add_history_label(project.root, project.head(), "v1");
    ASSERT_FALSE(duplicate);
    EXPECT_EQ(duplicate.error(),
              "Failed to create label: tag already exists; class=Tag (13); code=Exists (-4)");
    // Each row pairs a label with the full reference name as the error quotes it. The zero byte
    // needs the explicit length, or the string would end after "a"; the error shows it as a
    // backslash and a zero.
    const std::pair<std::string, std::string> invalid[] = {
        {"bad name", "refs/tags/bad name"},
        {"", "refs/tags/"},
        {"a..b", "refs/tags/a..b"},
        {"a//b", "refs/tags/a//b"},
        {std::string("a\0b", 3), "refs/tags/a\\0b"},
    };
    for (const auto& [label, name] : invalid) {
        SCOPED_TRACE(name);
        // Adding and removing give the same reason and differ only in the words put before it.
        auto suffix = "the given reference name '" + name +
                      "' is not valid; class=Reference (4); code=InvalidSpec (-12)";
        auto added = add_history_label(project.root, project.head(), label);
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error(), "Failed to create label: " + suffix);
        auto removed = remove_history_label(project.root, label);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error(), "Label not found: " + suffix);
    }
}

// A label's creation that fails leaves no folder it made; a reflog line without a message has no
// tab; HEAD's log is written under HEAD.lock, which a live git may hold.
TEST(DeadStepLocks, ReferencesAreWrittenAsGitWritesThem) {
    Project project;
    // Once packed, the tag "a" has no file, so nothing on disk stops a folder "refs/tags/a" from
    // being made for "a/b/c". The label still conflicts with the packed tag, and the refusal must
    // take that folder away again.
    ASSERT_EQ(git(project.root, {"tag", "a"}).exit_code, 0);
    ASSERT_EQ(git(project.root, {"pack-refs", "--all"}).exit_code, 0);
    auto refused = add_history_label(project.root, project.head(), "a/b/c");
    ASSERT_FALSE(refused);
    EXPECT_FALSE(fs::exists(project.git_dir() / "refs/tags/a"));

    // Git keeps no log for tags by default; "always" extends the logs to every reference, which
    // gives the label one to read.
    ASSERT_EQ(git(project.root, {"config", "core.logAllRefUpdates", "always"}).exit_code, 0);
    ASSERT_TRUE(add_history_label(project.root, project.head(), "logged"));
    auto log = *read_file_text(project.git_dir() / "logs/refs/tags/logged");
    EXPECT_EQ(log.find('\t'), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with("\n")) << log;

    auto head_lock = project.git_dir() / "HEAD.lock";
    write_bytes(head_lock, "");
    auto before = project.head();
    write_bytes(project.root / "main.tex", "v2\n");
    // With HEAD.lock held the whole snapshot is refused: the branch must not move when HEAD's log
    // cannot follow it, and the lock must still be there afterwards.
    auto blocked = snapshot_history(project.root, "docs(history): HEAD held");
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().find("HEAD.lock: File exists"), std::string::npos) << blocked.error();
    EXPECT_EQ(project.head(), before);
    EXPECT_TRUE(fs::exists(head_lock));
    fs::remove(head_lock);
    ASSERT_TRUE(retry_history(project.root));
    auto head_log = *read_file_text(project.git_dir() / "logs/HEAD");
    auto branch_log = *read_file_text(project.git_dir() / "logs/refs/heads/master");
    // Compares the last lines of the two logs. The search starts before the final line feed: in
    // "a\nb\n" it starts at index 2, finds the feed at index 1 and leaves "\nb\n". Both logs need
    // at least two lines, since without an earlier feed substr would throw.
    EXPECT_EQ(head_log.substr(head_log.rfind('\n', head_log.size() - 2)),
              branch_log.substr(branch_log.rfind('\n', branch_log.size() - 2)));
    expect_history_goes_on(project, "v3\n");
}

// Labels wait for the history lock like every other step: one that cannot take it by the stop
// writes nothing.
TEST(DeadStepLocks, LabelsTakeTheHistoryLock) {
    Project project;
    // The result is kept in a variable for the rest of the test, and the lock with it, so the
    // label cannot get its turn.
    auto held = lock_history(project.root, nullptr);
    ASSERT_TRUE(held) << held.error();
    Watch<bool> stop(false);
    auto receiver = stop.subscribe();
    // The stop is sent before the thread starts, so the label's wait ends instead of hanging the
    // test on a lock that is not released.
    stop.send(true);
    auto head = project.head();
    Status added;
    std::thread other([&] { added = add_history_label(project.root, head, "waiting", &receiver); });
    // Joining first makes the thread's write to the result visible before it is read here.
    other.join();
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(), "Backend is shutting down");
    EXPECT_FALSE(fs::exists(project.git_dir() / "refs/tags/waiting"));
}

// The start-up's sweep of one project clears what a killed step left, and names a planted marker
// in the history warning.
TEST(DeadStepLocks, TheStartUpSweepClearsADeadStepsLeftovers) {
    Project project;
    // Moment 4 is the identity's note of the second lock, so the sweep meets the traces of more
    // than one lock.
    ASSERT_EQ(killed_at({4}, [&] { return snapshot(project); }), 42);
    ASSERT_FALSE(locks_and_markers(project.git_dir()).empty());
    sweep_project_dead_steps(project.root, nullptr);
    EXPECT_EQ(locks_and_markers(project.git_dir()), std::vector<std::string>{});
    auto marker = project.git_dir() / (std::string(k_step_marker_prefix) + "plant");
    // The path climbs out of the git folder, so the sweep must leave the marker and say why. The
    // note is the marker's first line, which is the number the warning gives.
    write_bytes(marker, "{\"lock\":\"../x.lock\"}\n");
    sweep_project_dead_steps(project.root, nullptr);
    EXPECT_TRUE(fs::exists(marker));
    auto warning = testing::stored_history_state(project.root)->warning;
    ASSERT_TRUE(warning);
    EXPECT_NE(warning->find(marker.string()), std::string::npos) << *warning;
    EXPECT_NE(warning->find("line 1 names a path outside the git folder: ../x.lock"),
              std::string::npos)
        << *warning;
}

} // namespace
} // namespace quillora

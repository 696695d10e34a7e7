// A history step whose folders are swapped for links, or moved, while it runs: a folder of the
// project, the project folder itself and its `.git`, at each step of a snapshot and of the
// repository's creation. Outside bytes never reach a commit or an answer, nothing outside is
// written, and the other repository stays as it was. Then snapshots under deterministic churn.
#include "core/history/history_repository.hpp"
#include "core/history/project_access.hpp"
#include "core/history/project_files.hpp"
#include "core/history/recording.hpp"
#include "core/history/snapshots.hpp"
#include "core/projects/tree_scan.hpp"
#include "platform/fs/file_io.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <sstream>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::write_bytes;

constexpr const char* k_outside = "OUTSIDE";

// Every file below `root` (links as links), with its bytes: what must not change.
std::map<std::string, std::string> contents_of(const fs::path& root) {
    std::map<std::string, std::string> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
         it.increment(error)) {
        auto relative = it->path().lexically_relative(root).generic_string();
        if (it->is_symlink())
            files[relative] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_regular_file())
            files[relative] = read_file_text(it->path()).value_or("<unreadable>");
        else
            files[relative] = "<folder>";
    }
    return files;
}

enum class Swapped { Folder, Project, Git };

// What is swapped for a link: a folder of the project, the project folder, or its `.git`.
struct Swap {
    fs::path at;     // the path swapped for a link
    fs::path away;   // where the real folder went
    fs::path target; // what the link names
    bool done = false;

    void apply() {
        if (done)
            return;
        fs::rename(at, away);
        fs::create_directory_symlink(target, at);
        done = true;
    }
    void undo() {
        if (!done)
            return;
        fs::remove(at);
        fs::rename(away, at);
        done = false;
    }
};

// A project with a history, a folder of files outside it, and another repository beside it.
class SwapFixture {
  public:
    explicit SwapFixture(bool with_history) {
        write_bytes(project() / "main.tex", "main\n");
        for (int i = 0; i < 6; ++i)
            write_bytes(project() / "b" / name(i), "b " + std::to_string(i) + "\n");
        for (int i = 0; i < 6; ++i)
            write_bytes(outside() / "b" / name(i), std::string(k_outside) + " b\n");
        write_bytes(outside() / "main.tex", std::string(k_outside) + " main\n");
        write_bytes(other() / "main.tex", std::string(k_outside) + " other\n");
        write_bytes(other() / "b" / name(0), std::string(k_outside) + " other b\n");
        testing::git_init(other());
        EXPECT_EQ(git(other(), {"add", "-A"}).exit_code, 0);
        EXPECT_EQ(git(other(), {"commit", "-q", "-m", "theirs"}).exit_code, 0);
        if (!with_history)
            return;
        EXPECT_TRUE(prepare_history_repository(project(), *scan_workspace_files(project())));
        // Rewritten and added since: the snapshot has files to read.
        for (int i = 0; i < 6; ++i)
            write_bytes(project() / "b" / name(i), "b " + std::to_string(i) + " changed\n");
        write_bytes(project() / "b" / "new.tex", "new\n");
        write_bytes(project() / "main.tex", "main changed\n");
    }

    static std::string name(int i) { return "f" + std::to_string(i) + ".tex"; }
    fs::path project() const { return m_dir / "p"; }
    fs::path outside() const { return m_dir / "outside"; }
    fs::path other() const { return m_dir / "other"; }

    Swap swap(Swapped what, bool target_has_repository = true) const {
        switch (what) {
        case Swapped::Folder:
            return Swap{project() / "b", project() / "b.away", outside() / "b"};
        case Swapped::Project:
            return Swap{project(), m_dir / "p.away", target_has_repository ? other() : outside()};
        case Swapped::Git:
            return Swap{project() / ".git", project() / ".git.away", other() / ".git"};
        }
        return {};
    }

    // Asserts that no commit of the project's repository holds outside bytes and that nothing
    // outside changed.
    void expect_outside_untouched(const std::map<std::string, std::string>& outside_before,
                                  const std::map<std::string, std::string>& other_before) const {
        auto log = git(project(), {"log", "--all", "-p"});
        EXPECT_EQ(log.output.find(k_outside), std::string::npos) << log.output;
        EXPECT_EQ(contents_of(outside()), outside_before);
        EXPECT_EQ(contents_of(other()), other_before);
    }

  private:
    testing::TempDir m_dir;
};

// Clears every hook a case sets.
struct Hooks {
    ~Hooks() {
        set_scan_entry_hook({});
        set_worktree_read_hook({});
        set_recording_hook({});
        set_history_init_hook({});
    }
};

const char* swapped_name(Swapped what);
// How gtest shows a row's swap.
[[maybe_unused]] void PrintTo(Swapped what, std::ostream* out) {
    *out << swapped_name(what);
}

const char* swapped_name(Swapped what) {
    switch (what) {
    case Swapped::Folder:
        return "folder";
    case Swapped::Project:
        return "project folder";
    case Swapped::Git:
        return ".git";
    }
    return "";
}

// The moments of a snapshot at which a folder is swapped.
enum class SnapshotMoment {
    ScanMeetsFolder,
    FolderFileRead,
    Captured,
    LockTaken,
    CommitCreated,
    TemporaryIndex,
    BranchMoved
};

const std::pair<SnapshotMoment, const char*> k_snapshot_moments[] = {
    {SnapshotMoment::ScanMeetsFolder, "as the scan meets b"},
    {SnapshotMoment::FolderFileRead, "as b/f3.tex is read"},
    {SnapshotMoment::Captured, "once the change is captured"},
    {SnapshotMoment::LockTaken, "once the index lock is taken"},
    {SnapshotMoment::CommitCreated, "once the commit exists"},
    {SnapshotMoment::TemporaryIndex, "once the temporary index is written"},
    {SnapshotMoment::BranchMoved, "once the branch moved"},
};

// A row: what is swapped, and the index of the moment in k_snapshot_moments. The hooks belong to
// the whole process, so each row is a test of its own (ctest runs each in its own process).
class SnapshotSwaps : public ::testing::TestWithParam<std::tuple<Swapped, std::size_t>> {};

TEST_P(SnapshotSwaps, ASnapshotNeverRecordsOrWritesOutsideWhateverIsSwapped) {
    const auto [what, moment_index] = GetParam();
    const auto [moment, moment_name] = k_snapshot_moments[moment_index];
    SCOPED_TRACE(std::string(swapped_name(what)) + " swapped " + moment_name);
    SwapFixture fixture(true);
    auto outside_before = contents_of(fixture.outside());
    auto other_before = contents_of(fixture.other());
    auto swap = fixture.swap(what);
    Hooks hooks;
    switch (moment) {
    case SnapshotMoment::ScanMeetsFolder:
        set_scan_entry_hook([&](const fs::path& path) {
            if (path.filename() == "b")
                swap.apply();
        });
        break;
    case SnapshotMoment::FolderFileRead:
        set_worktree_read_hook([&](const std::string& path) {
            if (path == "b/f3.tex")
                swap.apply();
        });
        break;
    default:
        set_recording_hook([&, moment = moment](RecordingStep step) {
            auto wanted =
                std::map<SnapshotMoment, RecordingStep>{
                    {SnapshotMoment::Captured, RecordingStep::Captured},
                    {SnapshotMoment::LockTaken, RecordingStep::LockTaken},
                    {SnapshotMoment::CommitCreated, RecordingStep::CommitCreated},
                    {SnapshotMoment::TemporaryIndex, RecordingStep::TemporaryIndex},
                    {SnapshotMoment::BranchMoved, RecordingStep::BranchMoved}}
                    .at(moment);
            if (step == wanted)
                swap.apply();
        });
    }
    auto made = snapshot_history(fixture.project(), "docs(history): swapped");
    set_scan_entry_hook({});
    set_worktree_read_hook({});
    set_recording_hook({});
    EXPECT_TRUE(swap.done);
    std::string answer = made ? (*made ? (*made)->message : "") : made.error();
    EXPECT_EQ(answer.find(k_outside), std::string::npos) << answer;
    swap.undo();
    fixture.expect_outside_untouched(outside_before, other_before);

    // Undone, the next snapshot records the project as it is.
    auto again = snapshot_history(fixture.project(), "docs(history): after");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(git(fixture.project(), {"show", "HEAD:b/f3.tex"}).output, "b 3 changed\n");
    EXPECT_EQ(git(fixture.project(), {"show", "HEAD:b/new.tex"}).output, "new\n");
    fixture.expect_outside_untouched(outside_before, other_before);
    testing::expect_repository_sound(fixture.project());
}

INSTANTIATE_TEST_SUITE_P(
    HistorySwaps, SnapshotSwaps,
    ::testing::Combine(::testing::Values(Swapped::Folder, Swapped::Project, Swapped::Git),
                       ::testing::Range(std::size_t{0}, std::size(k_snapshot_moments))),
    [](const ::testing::TestParamInfo<SnapshotSwaps::ParamType>& info) {
        // ".git", "as b/f3.tex is read" -> "git_as_b_f3_tex_is_read"
        const Swapped what = std::get<0>(info.param);
        const std::size_t moment_index = std::get<1>(info.param);
        std::string name;
        for (char c :
             std::string(swapped_name(what)) + " " + k_snapshot_moments[moment_index].second)
            if (std::isalnum(static_cast<unsigned char>(c)))
                name += c;
            else if (!name.empty() && name.back() != '_')
                name += '_';
        return name;
    });

enum class CreationMoment { Opened, Created, Excluding, Excluded, LockTaken, BranchMoved };
const std::pair<CreationMoment, const char*> k_creation_moments[] = {
    {CreationMoment::Opened, "once the project folder is open"},
    {CreationMoment::Created, "once the repository exists"},
    {CreationMoment::Excluding, "once the exclusions' place is checked"},
    {CreationMoment::Excluded, "once the exclusions are written"},
    {CreationMoment::LockTaken, "once the first commit's index lock is taken"},
    {CreationMoment::BranchMoved, "once the first commit's branch moved"},
};

// A row: what is swapped, and the index of the moment in k_creation_moments; a test of its own,
// as the hooks belong to the whole process.
class CreationSwaps : public ::testing::TestWithParam<std::tuple<Swapped, std::size_t>> {};

TEST_P(CreationSwaps, CreatingTheRepositoryNeverWritesOutside) {
    using Moment = CreationMoment;
    const Swapped what = std::get<0>(GetParam());
    const auto [moment, moment_name] = k_creation_moments[std::get<1>(GetParam())];
    SCOPED_TRACE(std::string(swapped_name(what)) + " swapped " + moment_name);
    SwapFixture fixture(false);
    auto outside_before = contents_of(fixture.outside());
    auto other_before = contents_of(fixture.other());
    // The project folder is swapped for a folder without a repository: none may be
    // made there.
    auto swap = fixture.swap(what, false);
    Hooks hooks;
    set_history_init_hook([&, moment = moment](HistoryInitStep step) {
        if ((moment == Moment::Opened && step == HistoryInitStep::ProjectOpened) ||
            (moment == Moment::Created && step == HistoryInitStep::RepositoryCreated) ||
            (moment == Moment::Excluding && step == HistoryInitStep::ExclusionsWriting) ||
            (moment == Moment::Excluded && step == HistoryInitStep::ExclusionsWritten))
            swap.apply();
    });
    set_recording_hook([&, moment = moment](RecordingStep step) {
        if ((moment == Moment::LockTaken && step == RecordingStep::LockTaken) ||
            (moment == Moment::BranchMoved && step == RecordingStep::BranchMoved))
            swap.apply();
    });
    auto prepared = prepare_history_repository(
        fixture.project(), [&] { return scan_workspace_files(fixture.project()); });
    set_history_init_hook({});
    set_recording_hook({});
    EXPECT_TRUE(swap.done);
    auto answer = testing::error_of(prepared);
    EXPECT_EQ(answer.find(k_outside), std::string::npos) << answer;
    // Swapped once "info/exclude" is to be written (through the git folder opened as the
    // step's) or has been: the step never takes the other repository's commits for the
    // project's first version, and fails (a `.git` swapped: saying the place changed).
    if (moment == Moment::Excluding || moment == Moment::Excluded) {
        EXPECT_FALSE(answer.empty());
        if (what == Swapped::Git) {
            EXPECT_NE(answer.find("moved or replaced"), std::string::npos) << answer;
        }
    }
    swap.undo();
    EXPECT_FALSE(fs::exists(fixture.outside() / ".git"));
    fixture.expect_outside_untouched(outside_before, other_before);

    auto again = prepare_history_repository(
        fixture.project(), [&] { return scan_workspace_files(fixture.project()); });
    ASSERT_TRUE(again) << again.error();
    // The next history step settles a first commit published before the swap.
    auto settled = snapshot_history(fixture.project(), "docs(history): after");
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_EQ(git(fixture.project(), {"show", "HEAD:b/f3.tex"}).output, "b 3\n");
    // Made through the open folder, the repository names no path of its own.
    EXPECT_NE(git(fixture.project(), {"config", "core.worktree"}).exit_code, 0);
    EXPECT_EQ(git(fixture.project(), {"rev-parse", "--show-toplevel"}).output,
              fs::canonical(fixture.project()).string() + "\n");
    fixture.expect_outside_untouched(outside_before, other_before);
    testing::expect_repository_sound(fixture.project());
}

std::vector<std::tuple<Swapped, std::size_t>> creation_rows() {
    std::vector<std::tuple<Swapped, std::size_t>> rows;
    for (auto what : {Swapped::Project, Swapped::Git})
        for (std::size_t i = 0; i < std::size(k_creation_moments); ++i)
            // Before the repository exists there is no `.git` to swap.
            if (what != Swapped::Git || k_creation_moments[i].first != CreationMoment::Opened)
                rows.emplace_back(what, i);
    return rows;
}

INSTANTIATE_TEST_SUITE_P(HistorySwaps, CreationSwaps, ::testing::ValuesIn(creation_rows()),
                         [](const ::testing::TestParamInfo<CreationSwaps::ParamType>& info) {
                             // ".git", "once the repository exists" ->
                             // "git_once_the_repository_exists"
                             std::string name;
                             for (char c : std::string(swapped_name(std::get<0>(info.param))) +
                                               " " +
                                               k_creation_moments[std::get<1>(info.param)].second)
                                 if (std::isalnum(static_cast<unsigned char>(c)))
                                     name += c;
                                 else if (!name.empty() && name.back() != '_')
                                     name += '_';
                             return name;
                         });

std::set<std::string> head_file_names(const fs::path& project) {
    std::set<std::string> files;
    std::istringstream listed(git(project, {"ls-tree", "-r", "--name-only", "HEAD"}).output);
    for (std::string line; std::getline(listed, line);)
        files.insert(line);
    return files;
}

// Folders renamed back and forth while snapshots read the project, on a fixed pseudo-random
// schedule: a folder of files between two names, and a hidden folder holding a tracked file
// renamed away and back. Each snapshot that answers ok holds exactly the project as it stood
// (the files under one of the names, the hidden file kept); one that fails names a path and
// records nothing.
TEST(HistorySwaps, SnapshotsUnderChurnHoldAStateThatExisted) {
    testing::TempDir dir;
    auto project = dir / "p";
    write_bytes(project / "main.tex", "main\n");
    for (int i = 0; i < 12; ++i)
        write_bytes(project / "b" / ("f" + std::to_string(i) + ".tex"), "text\n");
    write_bytes(project / ".h" / "hidden.tex", "hidden\n");
    ASSERT_TRUE(prepare_history_repository(project, *scan_workspace_files(project)));
    ASSERT_EQ(git(project, {"add", "-f", ".h/hidden.tex"}).exit_code, 0);
    ASSERT_EQ(git(project, {"commit", "-q", "-m", "hidden"}).exit_code, 0);

    std::string folder = "b";
    auto expected = [&] {
        std::set<std::string> files = {".gitignore", ".h/hidden.tex", "main.tex"};
        for (int i = 0; i < 12; ++i)
            files.insert(folder + "/f" + std::to_string(i) + ".tex");
        return files;
    };
    Hooks hooks;
    std::uint32_t seed = 12345;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % 32;
    };
    int answered_ok = 0, refused = 0;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each read of a file may rename the folder (to the other name) or take the hidden
        // folder away and put it back at the next read; after `quiet` reads nothing moves.
        int reads = 0;
        int quiet = round % 3 == 2 ? 1000 : 25;
        bool hidden_away = false;
        set_worktree_read_hook([&](const std::string&) {
            if (++reads > quiet)
                return;
            if (hidden_away) {
                fs::rename(project / ".h2", project / ".h");
                hidden_away = false;
            }
            auto roll = next();
            if (roll < 6) {
                auto to = folder == "b" ? std::string("c") : std::string("b");
                fs::rename(project / folder, project / to);
                folder = to;
            } else if (roll < 10) {
                fs::rename(project / ".h", project / ".h2");
                hidden_away = true;
            }
        });
        write_bytes(project / "main.tex", "main " + std::to_string(round) + "\n");
        auto head = git(project, {"rev-parse", "HEAD"}).output;
        auto made = snapshot_history(project, "docs(history): churn");
        set_worktree_read_hook({});
        if (hidden_away)
            fs::rename(project / ".h2", project / ".h");
        if (!made) {
            ++refused;
            EXPECT_TRUE(made.error().ends_with(": moved or changed while the history read the "
                                               "project; nothing was recorded, try again"))
                << made.error();
            EXPECT_EQ(git(project, {"rev-parse", "HEAD"}).output, head);
            continue;
        }
        ++answered_ok;
        EXPECT_EQ(head_file_names(project), expected());
        EXPECT_EQ(git(project, {"show", "HEAD:main.tex"}).output,
                  "main " + std::to_string(round) + "\n");
    }
    EXPECT_GT(answered_ok, 0);
    testing::expect_repository_sound(project);
    (void)refused;
}

} // namespace
} // namespace quillora

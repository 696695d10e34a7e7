// The object store libgit2 reads for the history: a named pipe, socket, device or link at a loose
// object, a pack's files or the alternates file fails the step at once, naming the file, and
// alternates lead to other object stores (outside the project too) as git follows them. A
// test-wide alarm turns a step that waits for ever into a failure.
#include "core/history/history_repository.hpp"
#include "core/history/repo_access.hpp"
#include "core/history/snapshots.hpp"
#include "core/history/status.hpp"
#include "core/history/storage/blob_writes.hpp"
#include "core/history/storage/object_staging.hpp"
#include "core/projects/tree_scan.hpp"
#include "platform/uuid.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::write_bytes;

std::string trimmed(std::string text) {
    text.erase(text.find_last_not_of("\n") + 1);
    return text;
}

// The loose object file of `revision` in `git_folder`.
fs::path loose_path(const fs::path& project, const fs::path& git_folder, const char* revision) {
    auto id = trimmed(git(project, {"rev-parse", revision}).output);
    return git_folder / "objects" / id.substr(0, 2) / id.substr(2);
}

// The only file of `folder` whose name ends with `suffix`.
fs::path file_ending(const fs::path& folder, const std::string& suffix) {
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().string().ends_with(suffix))
            return entry.path();
    return {};
}

// A project with a first version and a new file, its objects loose, and a folder outside it.
class ObjectStore : public ::testing::Test {
  public:
    void SetUp() override {
        ::alarm(300);
        write_bytes(project / "main.tex", "main\n");
        ASSERT_TRUE(prepare_history_repository(project, *scan_workspace_files(project)));
        write_bytes(project / "new.tex", "new\n");
        fs::create_directories(outside);
        git_folder = fs::canonical(project) / ".git";
    }
    void TearDown() override { ::alarm(0); }

    // Each step that reads the store answers, refusing `shown` by name.
    void expect_refused(const fs::path& shown) {
        auto expected = shown.string() + " is not a regular file";
        auto snapshot = snapshot_history(project, "docs(history): snap");
        ASSERT_FALSE(snapshot);
        EXPECT_NE(snapshot.error().find(expected), std::string::npos) << snapshot.error();
        FilePatch patch{{"kept.tex", testing::bytes_of("kept\n")}};
        auto kept = record_accepted_in_history(project, new_uuid_v4(), patch, {}, {});
        ASSERT_FALSE(kept);
        EXPECT_NE(kept.error().find(expected), std::string::npos) << kept.error();
        auto status = read_history_status(project);
        if (!status) {
            EXPECT_NE(status.error().find(expected), std::string::npos) << status.error();
        }
    }

    testing::TempDir dir;
    fs::path project = dir / "p";
    fs::path outside = dir / "outside";
    fs::path git_folder;
};

// A pipe, socket or link put in place of a file of the store.
enum class PlantedKind { Fifo, Socket, LinkToFile };

void plant_in_store(PlantedKind kind, const fs::path& path, const fs::path& outside) {
    fs::create_directories(path.parent_path());
    auto saved = outside / ("saved-" + path.filename().string());
    fs::remove(saved);
    if (fs::exists(fs::symlink_status(path)))
        fs::copy_file(path, saved);
    fs::remove(path);
    switch (kind) {
    case PlantedKind::Fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        break;
    case PlantedKind::Socket: {
        // Made at a short path (a socket's path has a small limit), then moved into place.
        testing::TempDir short_dir(fs::path("/tmp"));
        testing::make_socket(short_dir / "s");
        fs::rename(short_dir / "s", path);
        break;
    }
    case PlantedKind::LinkToFile:
        if (!fs::exists(saved))
            write_bytes(saved, "");
        fs::create_symlink(saved, path);
        break;
    }
}

TEST_F(ObjectStore, ASpecialFileInTheStoreFailsEachStepAtOnceNamingIt) {
    struct Row {
        const char* name;
        // The file, in the project's own store or another one its alternates name.
        std::function<fs::path()> where;
        bool packed = false;
    };
    auto packed_file = [&](const char* suffix) {
        return [this, suffix] { return file_ending(git_folder / "objects/pack", suffix); };
    };
    const std::vector<Row> rows = {
        {"HEAD's commit", [&] { return loose_path(project, git_folder, "HEAD"); }},
        {"HEAD's tree", [&] { return loose_path(project, git_folder, "HEAD^{tree}"); }},
        {"a pack's index", packed_file(".idx"), true},
        {"a pack", packed_file(".pack"), true},
        {"the multi-pack index", [&] { return git_folder / "objects/pack/multi-pack-index"; },
         true},
        {"the alternates file", [&] { return git_folder / "objects/info/alternates"; }},
        {"the alternates file of an alternate store",
         [&] {
             auto other_store = outside / "other.git/objects";
             fs::create_directories(other_store);
             write_bytes(git_folder / "objects/info/alternates", other_store.string() + "\n");
             return fs::canonical(other_store) / "info/alternates";
         }},
    };
    for (const auto& row : rows) {
        for (PlantedKind kind : {PlantedKind::Fifo, PlantedKind::Socket, PlantedKind::LinkToFile}) {
            SCOPED_TRACE(std::string(row.name) + " as kind " + std::to_string(int(kind)));
            testing::TempDir case_dir;
            project = case_dir / "p";
            outside = case_dir / "outside";
            SetUp();
            if (row.packed) {
                ASSERT_EQ(git(project, {"repack", "-a", "-d", "-q"}).exit_code, 0);
            }
            auto path = row.where();
            ASSERT_FALSE(path.empty());
            plant_in_store(kind, path, outside);
            expect_refused(path);
        }
    }
}

// Alternates name other object stores, as git reads them: an absolute path, or one relative to
// the objects folder that names it; a store outside the project is read as the repository asks.
TEST_F(ObjectStore, AlternatesOutsideTheProjectAreReadAsGitReadsThem) {
    for (bool relative : {false, true}) {
        SCOPED_TRACE(relative ? "relative" : "absolute");
        testing::TempDir case_dir;
        project = case_dir / "p";
        outside = case_dir / "outside";
        SetUp();
        // Every object of the first version moves to a store outside the project.
        auto other = outside / "other/objects";
        fs::create_directories(other.parent_path());
        fs::rename(git_folder / "objects", other);
        fs::create_directories(git_folder / "objects/info");
        fs::create_directories(git_folder / "objects/pack");
        auto named = relative ? fs::relative(other, git_folder / "objects") : other;
        write_bytes(git_folder / "objects/info/alternates", "# shared\n" + named.string() + "\n");
        ASSERT_EQ(git(project, {"cat-file", "-e", "HEAD^{tree}"}).exit_code, 0);

        auto snapshot = snapshot_history(project, "docs(history): snap");
        ASSERT_TRUE(snapshot) << snapshot.error();
        EXPECT_EQ(git(project, {"show", "HEAD:new.tex"}).output, "new\n");
        EXPECT_EQ(git(project, {"show", "HEAD~1:main.tex"}).output, "main\n");
        EXPECT_TRUE(read_history_status(project));
        EXPECT_EQ(git(project, {"fsck", "--strict"}).exit_code, 0);
    }
}

// While a step stages objects, each loose object it writes (whole, or through streams on the
// threads it spreads its writes over) is made in its staging folder and moved to its place; the
// folder goes when the staging ends. Another writer's temporary in "objects" is left alone.
TEST_F(ObjectStore, AStepsObjectsAreMadeInItsStagingFolderAndMovedToTheirPlace) {
    auto objects = git_folder / "objects";
    write_bytes(objects / "tmp_object_git2_Other1", "partial");
    auto repo = open_history_repo(project);
    ASSERT_TRUE(repo) << repo.error();
    ASSERT_TRUE(begin_object_staging(objects, "step1"));
    git_oid whole{};
    ASSERT_EQ(git_blob_create_from_buffer(&whole, repo->get(), "whole\n", 6), 0);
    EXPECT_TRUE(fs::is_directory(objects / "quillora-objects-step1"));
    Bytes big(3 << 20, 'x');
    Bytes small = testing::bytes_of("small\n");
    auto streamed = write_blobs(repo->get(), {&big, &small}, nullptr);
    ASSERT_TRUE(streamed) << streamed.error();
    for (const auto& id : {whole, (*streamed)[0], (*streamed)[1]}) {
        auto hex = oid_hex(id);
        EXPECT_TRUE(fs::is_regular_file(objects / hex.substr(0, 2) / hex.substr(2))) << hex;
        EXPECT_EQ(git(project, {"cat-file", "-t", hex}).output, "blob\n");
    }
    end_object_staging("step1");
    EXPECT_FALSE(fs::exists(objects / "quillora-objects-step1"));
    EXPECT_TRUE(fs::exists(objects / "tmp_object_git2_Other1"));
    // A recording stages its objects the same way and leaves no folder of them.
    FilePatch patch{{"kept.tex", testing::bytes_of("kept\n")}};
    auto kept = record_accepted_in_history(project, new_uuid_v4(), patch, {}, {});
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(git(project, {"show", "HEAD:kept.tex"}).output, "kept\n");
    for (const auto& entry : fs::directory_iterator(objects))
        EXPECT_FALSE(entry.path().filename().string().starts_with("quillora-objects-"))
            << entry.path();
    EXPECT_EQ(git(project, {"fsck", "--strict"}).exit_code, 0);
}

} // namespace
} // namespace quillora

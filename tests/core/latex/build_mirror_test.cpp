#include "core/latex/build_folder_entries.hpp"
#include "core/latex/build_mirror.hpp"
#include "core/projects/project_handle.hpp"
#include "tests/core/latex/mirror_at.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

namespace quillora {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

using testing::mirror_at;

struct timespec modified(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mtim;
}

struct timespec changed(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_ctim;
}

bool same_time(struct timespec a, struct timespec b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void set_modified(const fs::path& path, long seconds) {
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(BuildMirror, FirstBuildCopiesAllButDotFoldersAndKeepsTimes) {
    TempDir project;
    write_text(project / "main.tex", "main");
    write_text(project / ".latexmkrc", "dot file");
    write_text(project / "old.aux", "aux");
    write_text(project / "node_modules" / "x.js", "js");
    write_text(project / "chapters" / "one.tex", "one");
    write_text(project / ".git" / "HEAD", "ref");
    set_modified(project / "main.tex", 1'000'000);
    auto build = build_dir_path(project.path());
    EXPECT_EQ(build, project.path() / ".orvel" / "build");

    ASSERT_TRUE(mirror_at(project.path(), build, MirrorMode::FirstBuild));
    for (auto name : {"main.tex", ".latexmkrc", "old.aux", "node_modules/x.js", "chapters/one.tex"})
        EXPECT_TRUE(fs::exists(build / name)) << name;
    EXPECT_FALSE(fs::exists(build / ".git"));
    EXPECT_FALSE(fs::exists(build / ".orvel"));
    EXPECT_TRUE(same_time(modified(build / "main.tex"), modified(project / "main.tex")));
}

TEST(BuildMirror, LaterBuildsCopyOnlyChangedSourcesAndDeleteNothing) {
    TempDir project;
    write_text(project / "main.tex", "main");
    write_text(project / "same.tex", "same");
    write_text(project / "chapters" / "one.tex", "one");
    auto build = build_dir_path(project.path());
    ASSERT_TRUE(mirror_at(project.path(), build, MirrorMode::FirstBuild));
    auto unchanged_before = changed(build / "same.tex");

    write_text(project / "main.tex", "main, longer now");
    write_text(project / "chapters" / "one.tex", "ONE");       // same size ...
    set_modified(project / "chapters" / "one.tex", 2'000'000); // ... other time
    write_text(project / "new.log", "project log");
    write_text(project / "main.synctex.gz", "sync");
    write_text(project / "refs.bbl", "bbl");
    write_text(project / ".hidden.tex", "dot file");
    write_text(project / "dist" / "bundle.js", "tool output");
    fs::remove(project / "same.tex");
    write_text(build / "main.log", "TeX's own log");

    ASSERT_TRUE(mirror_at(project.path(), build, MirrorMode::Reuse));
    EXPECT_EQ(read_text(build / "main.tex"), "main, longer now");
    EXPECT_EQ(read_text(build / "chapters" / "one.tex"), "ONE");
    EXPECT_EQ(read_text(build / ".hidden.tex"), "dot file");
    for (auto skipped : {"new.log", "main.synctex.gz", "refs.bbl", "dist"})
        EXPECT_FALSE(fs::exists(build / skipped)) << skipped;
    EXPECT_EQ(read_text(build / "same.tex"), "same"); // deleted in the project, kept here
    EXPECT_EQ(read_text(build / "main.log"), "TeX's own log");

    // Nothing changed: no file is written again.
    auto main_before = changed(build / "main.tex");
    ASSERT_TRUE(mirror_at(project.path(), build, MirrorMode::Reuse));
    EXPECT_TRUE(same_time(changed(build / "main.tex"), main_before));
    EXPECT_TRUE(same_time(changed(build / "same.tex"), unchanged_before));
}

TEST(BuildMirror, AFileReportedEmptyIsReadForItsContent) {
    TempDir project;
    write_text(project / "main.tex", "main");
    auto build = build_dir_path(project.path());
    ASSERT_TRUE(mirror_at(project.path(), build, MirrorMode::FirstBuild));
    // A file whose size field says 0 but that has content, as generated files do.
    fs::create_symlink("/proc/self/cmdline", project / "generated.txt");
    write_text(project / "empty.tex", "");
    ASSERT_TRUE(mirror_at(project.path(), build, MirrorMode::Reuse));
    EXPECT_FALSE(read_text(build / "generated.txt").empty());
    EXPECT_TRUE(fs::exists(build / "empty.tex"));
}

TEST(BuildMirror, NeverEntersAFolderItIsAlreadyInside) {
    TempDir project;
    write_text(project / "main.tex", "main");
    write_text(project / "chapters" / "one.tex", "one");
    fs::create_directory_symlink(project.path(), project / "chapters" / "loop");
    fs::create_directory_symlink(".", project / "self");
    auto build = build_dir_path(project.path());
    ASSERT_TRUE(mirror_at(project.path(), build, MirrorMode::FirstBuild));
    ASSERT_TRUE(mirror_at(project.path(), build, MirrorMode::Reuse));
    EXPECT_TRUE(fs::exists(build / "chapters" / "one.tex"));
    EXPECT_FALSE(fs::exists(build / "chapters" / "loop"));
}

TEST(BuildMirror, WritesNeverFollowALinkLeftInTheBuildFolder) {
    // A project may arrive with links inside its build folder (a cloned repository): copies go
    // into the build folder itself, never through such a link to a file or folder elsewhere.
    TempDir outside;
    write_text(outside / "precious.txt", "keep me");
    write_text(outside / "folder" / "one.tex", "keep me too");
    TempDir project;
    write_text(project / "main.tex", "main");
    write_text(project / "chapters" / "one.tex", "one");
    auto build = build_dir_path(project.path());
    for (auto mode : {MirrorMode::FirstBuild, MirrorMode::Reuse}) {
        fs::remove_all(build);
        fs::create_directories(build);
        fs::create_symlink(outside / "precious.txt", build / "main.tex");
        fs::create_directory_symlink(outside / "folder", build / "chapters");
        ASSERT_TRUE(mirror_at(project.path(), build, mode));
        EXPECT_EQ(read_text(outside / "precious.txt"), "keep me");
        EXPECT_EQ(read_text(outside / "folder" / "one.tex"), "keep me too");
        EXPECT_FALSE(fs::is_symlink(build / "main.tex"));
        EXPECT_FALSE(fs::is_symlink(build / "chapters"));
        EXPECT_EQ(read_text(build / "main.tex"), "main");
        EXPECT_EQ(read_text(build / "chapters" / "one.tex"), "one");
    }
}

TEST(BuildMirror, PassesOverPipesAndReportsTheFirstError) {
    TempDir project;
    write_text(project / "main.tex", "main");
    ASSERT_EQ(::mkfifo((project / "pipe").c_str(), 0600), 0); // reading it would block for ever
    auto build = build_dir_path(project.path());
    ASSERT_TRUE(mirror_at(project.path(), build, MirrorMode::FirstBuild));
    EXPECT_FALSE(fs::exists(build / "pipe"));

    fs::create_symlink(project / "nowhere", project / "dangling.tex");
    auto synced = mirror_at(project.path(), build, MirrorMode::Reuse);
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error(), "Failed to sync project: No such file or directory (os error 2)");
    auto copied = mirror_at(project.path(), project / "fresh", MirrorMode::FirstBuild);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), "Failed to copy project: No such file or directory (os error 2)");

    write_text(project / "file", "x");
    auto blocked = mirror_at(project.path(), project / "file" / "build", MirrorMode::FirstBuild);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("Failed to create build dir: ")) << blocked.error();
}

} // namespace
} // namespace quillora

namespace quillora {
namespace {

// The walks of the build folder through its open folders, with a folder swapped for a link to an
// outside folder between its listing and its opening: the walk fails naming the link by its path,
// and nothing outside is removed.
TEST(BuildMirror, AFolderSwappedForALinkDuringAWalkIsNamedByItsPath) {
    struct Case {
        std::string walk;
        std::string swapped; // below the build folder
    };
    const std::vector<Case> cases = {
        {"remove_unsafe_entries", "sub"},
        {"remove_unsafe_entries", "a/sub"},
        {"find_link_inside", "sub"},
        {"find_link_inside", "a/sub"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.walk + " " + c.swapped);
        TempDir place;
        auto build = place / "build";
        auto outside = place / "outside";
        write_text(outside / "precious.txt", "keep me");
        fs::create_symlink(outside / "precious.txt", outside / "a-link");
        write_text(build / c.swapped / "inner.tex", "inner");
        auto name = fs::path(c.swapped).filename().string();
        bool swapped = false;
        set_folder_entry_hook([&](const std::string& listed) {
            if (swapped || listed != name)
                return;
            swapped = true;
            fs::remove_all(build / c.swapped);
            fs::create_directory_symlink(outside, build / c.swapped);
        });
        auto folder = Folder::open(build);
        ASSERT_TRUE(folder) << folder.error();
        std::string error;
        if (c.walk == "remove_unsafe_entries") {
            auto removed = remove_unsafe_entries(*folder);
            error = removed ? "" : removed.error();
        } else {
            auto found = find_link_inside(*folder);
            error = found ? "" : found.error();
        }
        set_folder_entry_hook(nullptr);
        EXPECT_TRUE(swapped);
        EXPECT_EQ(error, (build / c.swapped).string() + ": a symbolic link; it is not followed");
        EXPECT_EQ(read_text(outside / "precious.txt"), "keep me");
        EXPECT_TRUE(fs::is_symlink(outside / "a-link"));
    }
}

} // namespace
} // namespace quillora

namespace quillora {
namespace {

// A project beside an outside tree that no mirror of the project may list, copy or change.
struct MirrorFixture {
    MirrorFixture() {
        write_text(project / "main.tex", "main");
        write_text(project / "sub" / "a.tex", "inside");
        write_text(outside / "secret.tex", "outside");
        write_text(outside / "deep" / "more.tex", "outside too");
        before = testing::tree_snapshot(outside);
    }
    fs::path build() const { return build_dir_path(project); }
    TempDir dir;
    fs::path project = dir / "project";
    fs::path outside = dir / "outside";
    std::map<std::string, std::string> before;
};

// A sub-folder swapped for a link to an outside folder between the listing that found it and its
// opening: the walk never enters it, and fails naming it by its path, in both modes.
TEST(BuildMirror, ASubFolderSwappedForALinkIsNeverWalked) {
    for (auto mode : {MirrorMode::FirstBuild, MirrorMode::Reuse}) {
        SCOPED_TRACE(mode == MirrorMode::Reuse ? "reuse" : "first build");
        MirrorFixture f;
        if (mode == MirrorMode::Reuse) {
            ASSERT_TRUE(mirror_at(f.project, f.build(), MirrorMode::FirstBuild));
            fs::remove_all(f.build() / "sub"); // so that only the project's listing names "sub"
        }
        bool swapped = false;
        set_folder_entry_hook([&](const std::string& listed) {
            if (swapped || listed != "sub")
                return;
            swapped = true;
            fs::rename(f.project / "sub", f.dir / "sub-away");
            fs::create_directory_symlink(f.outside, f.project / "sub");
        });
        auto mirrored = mirror_at(f.project, f.build(), mode);
        set_folder_entry_hook(nullptr);
        ASSERT_TRUE(swapped);
        ASSERT_FALSE(mirrored);
        EXPECT_EQ(mirrored.error(),
                  std::string(mode == MirrorMode::Reuse ? "Failed to sync project: "
                                                        : "Failed to copy project: ") +
                      (f.project / "sub").string() + ": a symbolic link; it is not followed");
        EXPECT_FALSE(fs::exists(f.build() / "sub" / "secret.tex"));
        EXPECT_FALSE(fs::exists(f.build() / "sub" / "deep"));
        EXPECT_EQ(testing::tree_snapshot(f.outside), f.before);
    }
}

// Links met by the walk: a link to a folder outside the project (a shared figures folder) is
// followed and mirrored under its own name, the outside tree left as it was; a link to a folder
// the walk passes over (.git), to the project folder, to a folder the walk is inside, or into the
// build folder is never walked; a link to a folder of the project is mirrored under its own name.
TEST(BuildMirror, AFolderLinkIsFollowedOnlyToAFolderTheWalkWouldEnter) {
    for (auto mode : {MirrorMode::FirstBuild, MirrorMode::Reuse}) {
        SCOPED_TRACE(mode == MirrorMode::Reuse ? "reuse" : "first build");
        MirrorFixture f;
        write_text(f.project / ".git" / "config", "[remote] url = https://token@host");
        fs::create_directory_symlink(f.outside, f.project / "shared");
        fs::create_directory_symlink(f.outside / "deep", f.project / "sub" / "deep");
        fs::create_directory_symlink(f.project / ".git", f.project / "repo");
        fs::create_directory_symlink("..", f.project / "sub" / "up");
        fs::create_directory_symlink(".", f.project / "sub" / "self");
        fs::create_directory_symlink(f.project, f.project / "root");
        fs::create_directory_symlink("sub", f.project / "alias");
        if (mode == MirrorMode::Reuse) {
            ASSERT_TRUE(mirror_at(f.project, f.build(), MirrorMode::FirstBuild));
        }
        fs::create_directories(f.build() / "made");
        write_text(f.build() / "made" / "out.pdf", "built");
        fs::create_directory_symlink(f.build() / "made", f.project / "outputs");
        auto mirrored = mirror_at(f.project, f.build(), mode);
        ASSERT_TRUE(mirrored) << mirrored.error();
        EXPECT_EQ(read_text(f.build() / "shared" / "secret.tex"), "outside");
        EXPECT_EQ(read_text(f.build() / "shared" / "deep" / "more.tex"), "outside too");
        EXPECT_EQ(read_text(f.build() / "sub" / "deep" / "more.tex"), "outside too");
        for (auto name : {"repo", "sub/up", "sub/self", "root", "outputs", "alias/up"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(f.build() / name))) << name;
        EXPECT_EQ(read_text(f.build() / "alias" / "a.tex"), "inside");
        EXPECT_EQ(read_text(f.build() / "sub" / "a.tex"), "inside");
        EXPECT_EQ(testing::tree_snapshot(f.outside), f.before);
    }
    // Another build folder of the project: a link into it is not walked either.
    MirrorFixture f;
    auto destination = f.project / "mirror";
    write_text(destination / "made" / "out.pdf", "built");
    fs::create_directory_symlink(destination / "made", f.project / "outputs");
    ASSERT_TRUE(mirror_at(f.project, destination, MirrorMode::FirstBuild));
    EXPECT_FALSE(fs::exists(fs::symlink_status(destination / "outputs")));
    EXPECT_EQ(read_text(destination / "sub" / "a.tex"), "inside");
}

// Sockets and pipes, at the root and in a sub-folder, are passed over without being opened (a
// pipe opened for reading would hold the walk for ever).
TEST(BuildMirror, SocketsAndPipesArePassedOverUnopened) {
    for (auto mode : {MirrorMode::FirstBuild, MirrorMode::Reuse}) {
        SCOPED_TRACE(mode == MirrorMode::Reuse ? "reuse" : "first build");
        MirrorFixture f;
        testing::make_socket(f.project / "sock");
        testing::make_socket(f.project / "sub" / "sock");
        ASSERT_EQ(::mkfifo((f.project / "pipe").c_str(), 0600), 0);
        ASSERT_EQ(::mkfifo((f.project / "sub" / "pipe").c_str(), 0600), 0);
        if (mode == MirrorMode::Reuse) {
            ASSERT_TRUE(mirror_at(f.project, f.build(), MirrorMode::FirstBuild));
        }
        auto mirrored = mirror_at(f.project, f.build(), mode);
        ASSERT_TRUE(mirrored) << mirrored.error();
        for (auto name : {"sock", "pipe", "sub/sock", "sub/pipe"})
            EXPECT_FALSE(fs::exists(fs::symlink_status(f.build() / name))) << name;
        EXPECT_EQ(read_text(f.build() / "sub" / "a.tex"), "inside");
    }
}

} // namespace
} // namespace quillora

// Renames that must never replace: the moves by steps used where a file system refuses the
// system's no-replace rename, and Folder::rename and rename_no_replace on a real FUSE mount that
// refuses it.
#include "platform/fs/folder.hpp"
#include "platform/fs/no_replace_rename.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/path_writes.hpp"
#include "tests/support/flagless_rename_mount.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

constexpr const char* k_exists_error = "File exists (os error 17)";

enum class Kind { Nothing, File, Folder, FileLink, DanglingLink, EmptyFolder };

const char* kind_name(Kind kind) {
    switch (kind) {
    case Kind::Nothing:
        return "nothing";
    case Kind::File:
        return "file";
    case Kind::Folder:
        return "folder";
    case Kind::FileLink:
        return "link to a file";
    case Kind::DanglingLink:
        return "dangling link";
    case Kind::EmptyFolder:
        return "empty folder";
    }
    return "?";
}

// Puts an entry of `kind` at `path`, its content naming `tag`.
void make_entry(const fs::path& path, Kind kind, const std::string& tag) {
    switch (kind) {
    case Kind::Nothing:
        return;
    case Kind::File:
        write_text(path, tag);
        return;
    case Kind::Folder:
        write_text(path / "inner.tex", tag);
        return;
    case Kind::FileLink:
        write_text(path.parent_path().parent_path() / ("linked-" + tag), tag);
        fs::create_symlink("../linked-" + tag, path);
        return;
    case Kind::DanglingLink:
        fs::create_symlink("missing-" + tag, path);
        return;
    case Kind::EmptyFolder:
        fs::create_directory(path);
        return;
    }
}

// What stands at `path` itself: its inode and, for a link, where it points.
struct Seen {
    ino_t inode = 0;
    nlink_t links = 0;
    std::string link_target;
    bool operator==(const Seen&) const = default;
};
std::optional<Seen> seen_at(const fs::path& path) {
    struct stat status;
    if (::lstat(path.c_str(), &status) != 0)
        return std::nullopt;
    Seen seen{status.st_ino, S_ISDIR(status.st_mode) ? 0 : status.st_nlink, {}};
    if (S_ISLNK(status.st_mode))
        seen.link_target = fs::read_symlink(path).string();
    return seen;
}

// An open folder handle, closed at the end of the scope.
struct Handle {
    explicit Handle(const fs::path& folder) : fd(::open(folder.c_str(), O_DIRECTORY | O_CLOEXEC)) {}
    ~Handle() { ::close(fd); }
    int fd;
};

// Every kind of entry moved by steps, with and without hard links, to a free name (it arrives
// as itself, a file with one name only) and to a taken one (refused with "File exists", both
// entries as they were).
TEST(NoReplaceRename, ByStepsMovesToAFreeNameAndReplacesNothing) {
    const Kind sources[] = {Kind::File, Kind::Folder, Kind::FileLink, Kind::DanglingLink,
                            Kind::EmptyFolder};
    const Kind targets[] = {Kind::Nothing, Kind::File, Kind::EmptyFolder, Kind::DanglingLink,
                            Kind::Folder};
    for (auto hard_links : {HardLinks::Use, HardLinks::Avoid}) {
        for (auto source_kind : sources) {
            for (auto target_kind : targets) {
                SCOPED_TRACE(std::string(kind_name(source_kind)) + " to " + kind_name(target_kind) +
                             (hard_links == HardLinks::Use ? ", hard links" : ", no hard links"));
                TempDir dir;
                fs::create_directories(dir / "from");
                fs::create_directories(dir / "to");
                make_entry(dir / "from/entry", source_kind, "source");
                make_entry(dir / "to/new", target_kind, "target");
                auto source_before = seen_at(dir / "from/entry");
                auto target_before = seen_at(dir / "to/new");
                Handle from(dir / "from");
                Handle to(dir / "to");
                auto moved = rename_no_replace_by_steps(from.fd, "entry", to.fd, "new", hard_links);
                if (target_kind == Kind::Nothing) {
                    ASSERT_TRUE(moved) << moved.error();
                    EXPECT_FALSE(seen_at(dir / "from/entry"));
                    EXPECT_EQ(seen_at(dir / "to/new"), source_before);
                } else {
                    ASSERT_FALSE(moved);
                    EXPECT_EQ(moved.error(), k_exists_error);
                    EXPECT_EQ(seen_at(dir / "from/entry"), source_before);
                    EXPECT_EQ(seen_at(dir / "to/new"), target_before);
                }
                if (target_kind == Kind::Folder) {
                    EXPECT_EQ(read_text(dir / "to/new/inner.tex"), "target");
                }
                if (target_kind == Kind::File) {
                    EXPECT_EQ(read_text(dir / "to/new"), "target");
                }
            }
        }
    }
}

// A file whose old name cannot be removed (its folder only takes new entries) is not left with
// two names: the new one goes again and the move fails with the system's text.
TEST(NoReplaceRename, ByStepsTakesBackTheNewNameWhenTheOldOneStays) {
    TempDir dir;
    write_text(dir / "from/entry", "source");
    fs::create_directories(dir / "to");
    auto append_only = testing::shell_transcript("chattr +a '" + (dir / "from").string() + "'");
    if (append_only.find("(exit ") != std::string::npos)
        GTEST_SKIP() << "no append-only folders here: " << append_only;
    Status moved;
    {
        Handle from(dir / "from");
        Handle to(dir / "to");
        moved = rename_no_replace_by_steps(from.fd, "entry", to.fd, "new", HardLinks::Use);
    }
    (void)testing::shell_transcript("chattr -a '" + (dir / "from").string() + "'");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "Operation not permitted (os error 1)");
    EXPECT_EQ(read_text(dir / "from/entry"), "source");
    EXPECT_EQ(seen_at(dir / "from/entry")->links, 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "to/new")));
}

// On a FUSE file system that refuses the no-replace rename, Folder::rename and
// rename_no_replace still move files and folders (between folders too) and still refuse a taken
// name without touching what is there; a rename that may replace still replaces.
TEST(NoReplaceRename, WorksWhereTheFileSystemRefusesTheFlag) {
    if (auto why = testing::flagless_rename_mount_unavailable())
        GTEST_SKIP() << *why;
    TempDir dir;
    auto mount = testing::FlaglessRenameMount::mount(dir / "backing", dir / "mount");
    ASSERT_TRUE(mount) << mount.error();
    auto root = mount->path();
    write_text(root / "a/file.tex", "file");
    write_text(root / "a/folder/inner.tex", "inner");
    write_text(root / "b/taken.tex", "taken");
    write_text(root / "b/taken-folder/keep.tex", "keep");
    fs::create_directories(root / "b/empty");

    auto a = Folder::open(root / "a");
    auto b = Folder::open(root / "b");
    ASSERT_TRUE(a && b);
    struct Case {
        std::string name;
        std::string from, to;
        bool free;
    };
    const Case cases[] = {
        {"file to a free name", "file.tex", "moved.tex", true},
        {"folder to a free name", "folder", "moved-folder", true},
        {"file to a taken name", "moved.tex", "taken.tex", false},
        {"file to an empty folder", "moved.tex", "empty", false},
        {"folder to a taken folder", "moved-folder", "taken-folder", false},
        {"folder to an empty folder", "moved-folder", "empty", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Folder& from = c.free ? *a : *b;
        auto moved = from.rename(c.from.c_str(), *b, c.to.c_str(), Replace::Never);
        if (c.free) {
            ASSERT_TRUE(moved) << moved.error();
            EXPECT_FALSE(fs::exists(root / "a" / c.from));
        } else {
            ASSERT_FALSE(moved);
            EXPECT_EQ(moved.error(), k_exists_error);
            EXPECT_TRUE(fs::exists(root / "b" / c.from));
        }
    }
    EXPECT_EQ(read_text(root / "b/moved.tex"), "file");
    EXPECT_EQ(read_text(root / "b/moved-folder/inner.tex"), "inner");
    EXPECT_EQ(read_text(root / "b/taken.tex"), "taken");
    EXPECT_EQ(read_text(root / "b/taken-folder/keep.tex"), "keep");
    EXPECT_TRUE(fs::is_empty(root / "b/empty"));

    // By path, as the project and skills code renames.
    ASSERT_TRUE(rename_no_replace(root / "b/moved.tex", root / "a/back.tex"));
    ASSERT_TRUE(rename_no_replace(root / "b/moved-folder", root / "a/back-folder"));
    EXPECT_EQ(testing::error_text(rename_no_replace(root / "a/back.tex", root / "b/taken.tex")),
              k_exists_error);
    EXPECT_EQ(testing::error_text(rename_no_replace(root / "a/back-folder", root / "b/empty")),
              k_exists_error);
    EXPECT_EQ(read_text(root / "a/back.tex"), "file");
    EXPECT_EQ(read_text(root / "a/back-folder/inner.tex"), "inner");
    EXPECT_TRUE(fs::is_empty(root / "b/empty"));

    // Replace::Existing needs no flag: it replaces.
    ASSERT_TRUE(a->rename("back.tex", *b, "taken.tex", Replace::Existing));
    EXPECT_EQ(read_text(root / "b/taken.tex"), "file");
    EXPECT_EQ(read_text(dir / "backing/b/taken.tex"), "file");
}

} // namespace
} // namespace quillora

// Project folders and requests made by someone else, tried as an attacker would: links, pipes,
// devices, bombs, long paths and NUL bytes. Each case fails with a clear message, at once, and
// leaves everything outside the project as it was.

#include "core/history/history_repository.hpp"
#include "core/history/history_state.hpp"
#include "core/history/labels.hpp"
#include "core/history/project_access.hpp"
#include "core/latex/build_mirror.hpp"
#include "core/latex/synctex_source.hpp"
#include "core/projects/project_handle.hpp"
#include "core/projects/project_paths.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/tree_scan.hpp"
#include "platform/fs/file_io.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/latex/mirror_at.hpp"
#include "tests/support/stored_history_state.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <functional>

namespace quillora {
namespace {

namespace fs = std::filesystem;

using testing::mirror_at;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Errno 36 is ENAMETOOLONG on Linux, so the expected text is tied to that platform.
constexpr const char* k_too_long = "File name too long (os error 36)";

// Every file and folder below `folder`, with the content of each file.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
    // The iterator's default options do not descend into folder links, so the listing stays within
    // the real folders below the root.
    std::map<std::string, std::string> tree;
    for (auto it = fs::recursive_directory_iterator(folder);
         it != fs::recursive_directory_iterator(); ++it) {
        auto relative = fs::relative(it->path(), folder).string();
        // Anything that is not a regular file gets the same marker, so a pipe is listed without
        // being opened. Reading one that has no writer would block.
        tree[relative] = it->is_regular_file() ? read_text(it->path()) : std::string("<folder>");
    }
    return tree;
}

// One project beside an "outside" folder that holds a secret and a main.tex of its own.
struct HostileProject {
    HostileProject() {
        write_text(project / "main.tex", "\\documentclass{article}\n");
        write_text(outside / "main.tex", "outside main");
        write_text(outside / "secret.txt", "secret");
        // Taken last, so that both outside files are in the snapshot the test later compares
        // against.
        before = tree_of(outside);
    }
    void link(const char* name, const fs::path& target) {
        // For a nested name such as ".orvel/build" this makes .orvel a real folder, so only the
        // last component is the link.
        fs::create_directories((project / name).parent_path());
        fs::create_symlink(target, project / name);
    }
    void fifo(const char* name) {
        fs::create_directories((project / name).parent_path());
        // ASSERT_EQ returns from this helper only, not from the test that called it, and it needs
        // a void function.
        ASSERT_EQ(::mkfifo((project / name).c_str(), 0600), 0);
    }
    // Must stay declared before the two paths, because members are initialised in this order and
    // both are built from it.
    TempDir dir;
    fs::path project = dir / "project";
    fs::path outside = dir / "outside";
    std::map<std::string, std::string> before;
};

TEST(HostileFolders, TableOfAttacks) {
    // One attempt: arrange plants the trap, act runs the operation and turns its result into a
    // string.
    struct Row {
        const char* what;
        std::function<void(HostileProject&)> arrange;
        std::function<std::string(HostileProject&)> act; // the message, "" for success
        // Paths start at the slash because the real message has a temporary folder in front that
        // differs on every run.
        const char* expected;                            // a part of the message
    };
    auto mirror = [](HostileProject& h) {
        auto done = mirror_at(h.project, build_dir_path(h.project), MirrorMode::FirstBuild);
        return done ? std::string() : done.error();
    };
    // Either step may refuse the folder, so an error from the scan is reported in the same way as
    // one from preparing the repository.
    auto history = [](HostileProject& h) {
        auto files = scan_workspace_files(h.project);
        if (!files)
            return files.error();
        auto done = prepare_history_repository(h.project, *files);
        return done ? std::string() : done.error();
    };
    const Row rows[] = {
        {".orvel is a link out of the project",
         [](HostileProject& h) { h.link(".orvel", h.outside); }, mirror,
         "/.orvel is a symbolic link"},
        {".orvel/build is a link out of the project",
         [](HostileProject& h) { h.link(".orvel/build", h.outside); }, mirror,
         "/.orvel/build is a symbolic link"},
        {"a pipe at main.synctex.gz",
         [](HostileProject& h) { h.fifo(".orvel/build/main.synctex.gz"); },
         [](HostileProject& h) {
             auto read = synctex::read_source_text(
                 {h.project / ".orvel/build/main.synctex.gz", synctex::Compression::Gzip});
             return read ? std::string() : read.error().text;
         },
         "is not a regular file"},
        {"a pipe at .gitignore", [](HostileProject& h) { h.fifo(".gitignore"); }, history,
         "/.gitignore is not a regular file"},
        {".gitignore is a link to a secret",
         [](HostileProject& h) { h.link(".gitignore", h.outside / "secret.txt"); }, history,
         "/.gitignore is a symbolic link"},
        {"a pipe at history-state.json",
         [](HostileProject& h) { h.fifo(".codexorvel/history-state.json"); },
         [](HostileProject& h) {
             // A plain open of a pipe for reading waits for a writer, so a missing file type check
             // would show up as a hang, not as a wrong message.
             auto state = testing::stored_history_state(h.project);
             return state ? std::string() : state.error();
         },
         "history-state.json is not a regular file"},
        {".codexorvel is a link out of the project",
         [](HostileProject& h) { h.link(".codexorvel", h.outside); },
         [](HostileProject& h) {
             // The link is the parent folder here, not the file itself: following it would write
             // the state into the outside folder.
             auto saved = testing::store_history_state(h.project, HistoryState{});
             return saved ? std::string() : saved.error();
         },
         "/.codexorvel is a symbolic link"},
        {"a device read as a project file", [](HostileProject&) {},
         [](HostileProject&) {
             // Reading /dev/zero never reaches an end, so the refusal has to come before reading
             // to the end of the file.
             auto read = read_file_no_follow("/dev/zero");
             return read ? std::string() : read.error();
         },
         "/dev/zero is not a regular file"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Built anew for each row, so links and pipes from one case cannot affect the next.
        HostileProject hostile;
        row.arrange(hostile);
        auto message = row.act(hostile);
        // An unexpected success gives an empty message, which contains none of the expected texts,
        // so it fails here too.
        EXPECT_NE(message.find(row.expected), std::string::npos) << message;
        EXPECT_EQ(tree_of(hostile.outside), hostile.before);
    }
}

TEST(HostileFolders, TheMirrorStopsAtItsLimitsAndLeavesNoPartialCopy) {
    HostileProject hostile;
    // These 30 files lie outside the project and count only because the link to their folder is
    // followed.
    for (int i = 0; i < 30; ++i)
        write_text(hostile.outside / "many" / ("file" + std::to_string(i)), "x");
    hostile.link("shared", hostile.outside / "many"); // folder links are followed
    auto build = build_dir_path(hostile.project);

    // The byte limit of 1 MiB is far above the few dozen bytes present, so only the limit of 20
    // entries can stop this copy.
    auto copied = mirror_at(hostile.project, build, MirrorMode::FirstBuild, {20, 1 << 20});
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), "Project too large to build: more than 20 files and folders");
    EXPECT_FALSE(fs::exists(build));

    write_text(hostile.project / "big.bin", std::string(5000, 'b'));
    // Now the entry limit is out of reach with about 33 entries, and the 5000 bytes of big.bin
    // alone exceed 4000.
    copied = mirror_at(hostile.project, build, MirrorMode::FirstBuild, {1000, 4000});
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), "Project too large to build: more than 4000 bytes of files");
    EXPECT_FALSE(fs::exists(build));

    // Without explicit limits the same project fits. This also leaves the finished build folder
    // that the Reuse case below starts from.
    ASSERT_TRUE(mirror_at(hostile.project, build, MirrorMode::FirstBuild));
    EXPECT_EQ(read_text(build / "shared" / "file7"), "x");
    fs::remove(hostile.project / "big.bin");
    // A new name is needed: big.bin is already in the build from the last copy, so only a file the
    // build has never held can show whether this sync copied anything too large.
    write_text(hostile.project / "bigger.bin", std::string(5000, 'c'));
    auto synced = mirror_at(hostile.project, build, MirrorMode::Reuse, {1000, 4000});
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error(), "Project too large to build: more than 4000 bytes of files");
    EXPECT_FALSE(fs::exists(build / "bigger.bin"));

    MirrorLimits defaults;
    EXPECT_EQ(defaults.entries, 100'000u);
    // The ull suffix matters, since 8 << 30 does not fit in a 32-bit int.
    EXPECT_EQ(defaults.bytes, 8ull << 30);
}

// Compresses in a single deflate call. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value.
std::string gzip_of(const std::string& text) {
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // format.
    EXPECT_EQ(deflateInit2(&stream, 9, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound is asked after the stream is set up and gives a size large enough for one
    // Z_FINISH call to complete, hence Z_STREAM_END below.
    std::string out(deflateBound(&stream, text.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    // The buffer was sized for the worst case, so it is cut down to the bytes actually written.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

TEST(HostileFolders, ASyncTeXBombStopsAtTheLimit) {
    auto bomb = gzip_of(std::string(4 << 20, 'a')); // a few KB expanding to 4 MiB
    auto stopped = synctex::gunzip(bomb, 1 << 20);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "SyncTeX file too large");
    // The limit is inclusive: text of exactly 4 MiB passes a limit of 4 MiB.
    auto whole = synctex::gunzip(bomb, 4 << 20);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->size(), std::size_t{4} << 20);
    EXPECT_EQ(synctex::k_max_synctex_text, std::size_t{512} << 20);
}

TEST(HostileFolders, LongPathsAreRefusedBeforeAnyWalk) {
    TempDir dir;
    struct Case {
        std::string path;
        const char* expected; // "" when the path resolves
    };
    // Ends at 3000 characters, 1500 folders of one letter. With main.tex it is 3008, long but
    // below Linux's 4096-byte path limit, and it resolves although none of the folders exist.
    std::string deep;
    while (deep.size() < 3000)
        deep += "d/";
    // Two limits are told apart. A single name may have 255 bytes but not 256, even when the whole
    // path is short. The last case has only one-letter names and fails on its total length of
    // 20,000.
    const Case cases[] = {
        {std::string(20'000, 'a'), k_too_long},
        {std::string(100'000'000, 'a'), k_too_long},
        {std::string(256, 'n'), k_too_long},
        {"ok/" + std::string(255, 'n'), ""},
        {deep + "main.tex", ""},
        {[] {
             std::string many;
             while (many.size() < 20'000)
                 many += "a/";
             return many;
         }(),
         k_too_long},
    };
    for (const auto& c : cases) {
        // The size identifies the case, as printing a path of 100 million characters would swamp
        // the output.
        SCOPED_TRACE(c.path.size());
        auto resolved = resolve_project_path(dir.path(), c.path);
        EXPECT_EQ(resolved ? std::string() : resolved.error(), c.expected);
    }
}

TEST(HostileFolders, ANulInANameIsRefused) {
    TempDir dir;
    testing::TestBackend test(dir / "app");
    fs::create_directories(dir / "evil");
    auto project = register_project(test.backend, dir / "evil");
    ASSERT_TRUE(project) << project.error();
    // The explicit length of 9 keeps the NUL and the tail. Built from the bare literal, the string
    // would end at "evil", which is a valid name.
    auto renamed = rename_project(test.backend, project->id, std::string("evil\0tail", 9));
    EXPECT_EQ(renamed ? std::string() : renamed.error(), "Invalid directory name");
    EXPECT_TRUE(fs::exists(dir / "evil"));
    // Cut at the NUL, this path would name the existing evil folder, so a success here would mean
    // the tail had been dropped.
    auto registered = register_project(test.backend, dir / std::string("evil\0tail", 9));
    EXPECT_FALSE(registered);

    write_text(dir / "doc" / "main.tex", "one\n");
    ASSERT_TRUE(prepare_history_repository(dir / "doc", *scan_workspace_files(dir / "doc")));
    auto head = testing::git(dir / "doc", {"rev-parse", "HEAD"}).output;
    // Git ends its output with a newline, which must not become part of the commit id passed on.
    head = head.substr(0, head.find('\n'));
    auto labelled = add_history_label(dir / "doc", head, std::string("v1\0tail", 7));
    ASSERT_FALSE(labelled);
    // Only the start is compared, because the rest of the message gives the cause and is not fixed
    // by this test.
    EXPECT_TRUE(labelled.error().starts_with("Failed to create label: ")) << labelled.error();
    // An empty list also rules out a tag made under the shortened name "v1".
    EXPECT_EQ(testing::git(dir / "doc", {"tag", "--list"}).output, "");
}

} // namespace
} // namespace quillora

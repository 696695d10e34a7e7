#include "core/sync/packed_upload.hpp"
#include "core/sync/sync_hooks.hpp"
#include "core/sync/temp_zip.hpp"
#include "core/sync/zip_pack.hpp"
#include "tests/core/sync/sync_fixture.hpp"
#include "tests/core/sync/sync_paths.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <set>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>

namespace quillora::sync {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

std::vector<std::string> packed_names(const fs::path& root) {
    std::vector<fs::path> files;
    auto walked = collect_project_files(root, files);
    EXPECT_TRUE(walked) << walked.error().message;
    std::vector<std::string> names;
    for (const auto& file : files)
        names.push_back(file.lexically_relative(root).generic_string());
    return names;
}

TEST(Packing, SkipRulesAndByteOrder) {
    TempDir dir;
    auto root = dir / "project";
    for (const char* kept : {"b.tex", "A.tex", "a/z.tex", "a/b/c.tex", "main.log", "main.pdf",
                             ".vscode/settings.json", ".hidden", "x.AUXILIARY", "notes.bak"})
        write_text(root / kept, kept);
    for (const char* skipped : {".git/config",
                                ".Git/x",
                                ".ORVEL/build/y",
                                ".codexorvel/h.json",
                                "__macosx/._a",
                                "sub/.git/HEAD",
                                ".quillora-sync.json",
                                ".DS_Store",
                                "sub/thumbs.DB",
                                "Main.AUX",
                                "x.bbl",
                                "x.blg",
                                "x.fdb_latexmk",
                                "x.fls",
                                "x.out",
                                "x.toc",
                                "x.lof",
                                "x.lot",
                                "x.lol",
                                "x.synctex.gz",
                                "x.nav",
                                "x.snm",
                                "x.vrb",
                                "x.bcf",
                                "x.run.xml",
                                "X.Run.Xml"})
        write_text(root / skipped, skipped);
    write_text(root / "sub" / ".git", "a file named .git");
    EXPECT_EQ(packed_names(root),
              (std::vector<std::string>{".hidden", ".vscode/settings.json", "A.tex", "a/b/c.tex",
                                        "a/z.tex", "b.tex", "main.log", "main.pdf", "notes.bak",
                                        "x.AUXILIARY"}));
}

TEST(Packing, LinksArePackedOnlyWhenTheyStayInside) {
    TempDir dir;
    auto root = dir / "project";
    write_text(root / "main.tex", "main");
    write_text(root / "figs/a.txt", "a");
    write_text(dir / "secret.key", "secret");
    fs::create_symlink(root / "main.tex", root / "inside-link.tex");
    fs::create_symlink("../secret.key", root / "outside-link.tex");
    fs::create_symlink(root / "nowhere", root / "dangling.tex");
    ASSERT_EQ(::mkfifo((root / "pipe.tex").c_str(), 0600), 0);
    EXPECT_EQ(packed_names(root),
              (std::vector<std::string>{"figs/a.txt", "inside-link.tex", "main.tex"}));

    auto zip = dir / "p.zip";
    auto packed = zip_project_folder(nullptr, root, zip);
    ASSERT_TRUE(packed) << packed.error().message;
    EXPECT_EQ(*packed, 3u);
    EXPECT_EQ(testing::run_tool({"/usr/bin/unzip", "-p", zip.string(), "inside-link.tex"}), "main");

    // A link to a folder inside the project is taken as a file, and reading it fails.
    fs::create_symlink(root / "figs", root / "figs-link");
    fs::remove(zip);
    auto failed = zip_project_folder(nullptr, root, zip);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, "io");
    EXPECT_TRUE(failed.error().message.starts_with("failed to read figs-link: "))
        << failed.error().message;
}

// A link is followed only to a file that packing would take itself: never into the folders it
// leaves out (a remote's token in .git/config, the history's state), whatever way the link takes
// there, and never to a pipe, which is not opened at all.
TEST(Packing, LinksIntoSkippedFoldersAreNotPacked) {
    TempDir dir;
    auto root = dir / "project";
    write_text(root / "main.tex", "main");
    write_text(root / "sub/inside.tex", "inside");
    write_text(root / ".git/config", "url = https://user:token@example.invalid/repo");
    write_text(root / ".codexorvel/history-state.json", "{\"pending\": []}");
    write_text(root / ".orvel/build/main.log", "log");
    write_text(root / "__MACOSX/._x", "x");
    write_text(root / "main.aux", "aux");
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
    const std::pair<const char*, std::string> links[] = {
        {"notes.txt", ".git/config"},
        {"state.json", ".codexorvel/history-state.json"},
        {"absolute.txt", (root / ".git/config").string()},
        {"sub/up.txt", "../.git/config"},
        {"through.txt", "sub/../.git/config"},
        {"case.txt", ".GIT/config"},
        {"build.log", ".orvel/build/main.log"},
        {"mac.txt", "__MACOSX/._x"},
        {"aux.txt", "main.aux"},
        {"chain-a.txt", "chain-b.txt"},
        {"chain-b.txt", ".git/config"},
        {"loop-a.txt", "loop-b.txt"},
        {"loop-b.txt", "loop-a.txt"},
        {"fifo.txt", "pipe"},
        {"dot-git-link", ".git"},
        {"via-folder-link.txt", "dot-git-link/config"},
        {"good.txt", "sub/inside.tex"},
        {"sub/good-up.txt", "../main.tex"},
        {"good-absolute.txt", (root / "main.tex").string()},
    };
    for (const auto& [name, target] : links)
        fs::create_symlink(target, root / name);
    EXPECT_EQ(packed_names(root),
              (std::vector<std::string>{"good-absolute.txt", "good.txt", "main.tex",
                                        "sub/good-up.txt", "sub/inside.tex"}));
    auto zip = dir / "p.zip";
    auto packed = zip_project_folder(nullptr, root, zip);
    ASSERT_TRUE(packed) << packed.error().message;
    EXPECT_EQ(*packed, 5u);
    auto listing = testing::run_tool({"/usr/bin/unzip", "-Z1", zip.string()});
    EXPECT_EQ(listing, "good-absolute.txt\ngood.txt\nmain.tex\nsub/good-up.txt\nsub/inside.tex\n");
    EXPECT_EQ(testing::run_tool({"/usr/bin/unzip", "-p", zip.string(), "sub/good-up.txt"}), "main");
}

TEST(Packing, TheZipHoldsDeflatedEntriesDatedNineteenEighty) {
    TempDir dir;
    auto root = dir / "project";
    write_text(root / "main.tex", std::string(5000, 'x'));
    write_text(root / "chapters/r\u00e9sum\u00e9.tex", "accents");
    write_text(root / "empty.tex", "");
    for (const char* zone : {"UTC", "America/New_York"}) {
        SCOPED_TRACE(zone);
        std::string saved = std::getenv("TZ") ? std::getenv("TZ") : "";
        ::setenv("TZ", zone, 1);
        ::tzset();
        auto zip = dir / (std::string("p-") + (zone[0] == 'U' ? "utc" : "ny") + ".zip");
        std::vector<SyncProgress> events;
        auto packed =
            zip_project_folder([&](const SyncProgress& p) { events.push_back(p); }, root, zip);
        if (saved.empty())
            ::unsetenv("TZ");
        else
            ::setenv("TZ", saved.c_str(), 1);
        ::tzset();
        ASSERT_TRUE(packed) << packed.error().message;
        EXPECT_EQ(*packed, 3u);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().stage, "pack");
        EXPECT_EQ(events.back().received, 3u);
        EXPECT_EQ(events.back().total, 3u);
        EXPECT_EQ((fs::status(zip).permissions() & fs::perms::all),
                  fs::perms::owner_read | fs::perms::owner_write);

        testing::run_tool({"/usr/bin/unzip", "-tq", zip.string()});
        std::string info = testing::run_tool({"/usr/bin/zipinfo", "-v", zip.string()});
        EXPECT_EQ(info.find("0x0001"), std::string::npos); // no zip64 extra field
        std::size_t deflated = 0, dated = 0, pos = 0;
        while ((pos = info.find("compression method:", pos)) != std::string::npos) {
            auto line = info.substr(pos, info.find('\n', pos) - pos);
            deflated += line.find("deflated") != std::string::npos;
            ++pos;
        }
        pos = 0;
        while ((pos = info.find("(DOS date/time):", pos)) != std::string::npos) {
            auto line = info.substr(pos, info.find('\n', pos) - pos);
            dated += line.ends_with(" 1980 Jan 1 00:00:00");
            ++pos;
        }
        EXPECT_EQ(deflated, 3u) << info;
        EXPECT_EQ(dated, 3u) << info;
        EXPECT_EQ(testing::run_tool({"/usr/bin/unzip", "-Z1", zip.string()}),
                  "chapters/r\u00e9sum\u00e9.tex\nempty.tex\nmain.tex\n");
        EXPECT_EQ(testing::run_tool({"/usr/bin/unzip", "-p", zip.string(), "main.tex"}),
                  std::string(5000, 'x'));
    }
}

TEST(Packing, AnEmptyFolderGivesAnEmptyZipAndOneEvent) {
    TempDir dir;
    auto root = dir / "project";
    fs::create_directories(root / "empty/inside");
    write_text(root / "main.aux", "skipped");
    std::vector<SyncProgress> events;
    auto zip = dir / "p.zip";
    auto packed =
        zip_project_folder([&](const SyncProgress& p) { events.push_back(p); }, root, zip);
    ASSERT_TRUE(packed) << packed.error().message;
    EXPECT_EQ(*packed, 0u);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].stage, "pack");
    EXPECT_EQ(events[0].received, 0u);
    EXPECT_EQ(events[0].total, 0u);
    EXPECT_EQ(testing::run_tool(
                  {"/usr/bin/python3", "-c",
                   "import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).namelist()))",
                   zip.string()}),
              "0\n");
}

TEST(Packing, NamesThatAreNotUtf8AreConvertedLossily) {
    TempDir dir;
    auto root = dir / "project";
    write_text(root / "caf\xe9.tex", "latin-1 name");
    write_text(root / "x\xff.AUX", "not unicode: the ending test is skipped, so it is packed");
    auto zip = dir / "p.zip";
    auto packed = zip_project_folder(nullptr, root, zip);
    ASSERT_TRUE(packed) << packed.error().message;
    EXPECT_EQ(*packed, 2u);
    std::string names = testing::run_tool(
        {"/usr/bin/python3", "-c",
         "import sys, zipfile; print('|'.join(zipfile.ZipFile(sys.argv[1]).namelist()))",
         zip.string()});
    EXPECT_EQ(names, "caf\ufffd.tex|x\ufffd.AUX\n");
}

TEST(Packing, AFolderThatCannotBeReadFailsTheWalk) {
    TempDir dir;
    std::vector<fs::path> files;
    auto walked = collect_project_files(dir / "missing", files);
    ASSERT_FALSE(walked);
    EXPECT_TRUE(walked.error().message.starts_with("failed to read folder " +
                                                   (dir / "missing").string() + ": "));
}

TEST(Packing, AKilledPackingChangesNothingButItsPrivateZip) {
    TempDir dir;
    auto root = dir / "project";
    for (int i = 0; i < 5; ++i)
        write_text(root / ("f" + std::to_string(i) + ".tex"), std::to_string(i));
    write_text(root / ".quillora-sync.json", "{}");
    auto before = testing::tree_files(root);
    auto zip = dir / "p.zip";
    pid_t pid = testing::fork_when_threads_sleep();
    if (pid == 0) {
        int files = 0;
        set_sync_step_hook([&](std::string_view step) {
            if (step == "pack-file" && ++files == 3)
                ::_exit(42);
        });
        ::_exit(zip_project_folder(nullptr, root, zip) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 42);
    EXPECT_EQ(testing::tree_files(root), before);
    ASSERT_TRUE(fs::exists(zip));
    EXPECT_EQ((fs::status(zip).permissions() & fs::perms::all),
              fs::perms::owner_read | fs::perms::owner_write);
    // A zip already there is never written through: creation is exclusive.
    auto again = zip_project_folder(nullptr, root, zip);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().message.starts_with("failed to create zip: "));
}

// The shutdown stops the packing wherever it comes, in the walk or between packed files, with
// the shutdown's io error; the packing of an upload then removes its temporary zip.
TEST(Packing, TheShutdownStopsTheWalkAndThePacking) {
    TempDir dir;
    auto root = dir / "project";
    for (const char* folder : {"a", "b"})
        for (int i = 0; i < 3; ++i)
            write_text(root / folder / ("f" + std::to_string(i) + ".tex"), "x");
    // The walk asks once for each of the 8 entries, the packing once before each of the 6 files
    // and once before each file's one piece.
    for (int raised_at : {1, 5, 8, 9, 12, 14}) {
        SCOPED_TRACE(raised_at);
        auto asked = std::make_shared<std::atomic<int>>(0);
        ShutdownCheck shutdown([asked, raised_at] { return ++*asked >= raised_at; });
        std::vector<SyncProgress> events;
        auto zip = dir / ("stopped-" + std::to_string(raised_at) + ".zip");
        auto packed = zip_project_folder([&](const SyncProgress& p) { events.push_back(p); }, root,
                                         zip, shutdown);
        ASSERT_FALSE(packed);
        EXPECT_EQ(packed.error(),
                  (SyncError{"io", std::nullopt, std::nullopt, "Backend is shutting down"}));
        EXPECT_EQ(*asked, raised_at); // nothing more was done after the stop
        for (const auto& event : events)
            EXPECT_LT(event.received, 6u); // never the final report
        if (raised_at <= 8) {
            EXPECT_TRUE(events.empty());
        }

        const std::string name = "stop-" + std::to_string(::getpid());
        asked->store(0);
        auto uploaded = pack_project(Folder::open(root).value(), root, "quillora-upload-", name,
                                     nullptr, shutdown);
        ASSERT_FALSE(uploaded);
        EXPECT_EQ(uploaded.error().message, "Backend is shutting down");
        EXPECT_TRUE(testing::temp_files_with_prefix("quillora-upload-" + name).empty());
    }
    ShutdownCheck never;
    EXPECT_EQ(zip_project_folder(nullptr, root, dir / "whole.zip", never).value(), 6u);
}

// A large file hears the shutdown between the pieces it is packed in: raised after the first
// piece of a gigabyte, the packing reads no more of it.
TEST(Packing, TheShutdownStopsInsideALargeFile) {
    TempDir dir;
    auto root = dir / "project";
    write_text(root / "small.tex", "x");
    // A sparse file: nothing on disk, and packed whole it takes far longer than a stop may.
    write_text(root / "zz-large.bin", "");
    fs::resize_file(root / "zz-large.bin", std::uintmax_t{1} << 30);
    auto raised = std::make_shared<std::atomic<bool>>(false);
    int pieces = 0;
    set_sync_step_hook([&](std::string_view step) {
        if (step == "pack-piece" && ++pieces == 2)
            raised->store(true); // the small file's piece, then the large file's first
    });
    ShutdownCheck shutdown([raised] { return raised->load(); });
    auto packed = zip_project_folder(nullptr, root, dir / "stopped.zip", shutdown);
    set_sync_step_hook({});
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().message, "Backend is shutting down");
    EXPECT_EQ(pieces, 2);
}

// Files that another program removes or turns into a folder after the walk found them are left
// out; the rest is packed.
TEST(Packing, FilesThatGoWhilePackedAreLeftOut) {
    TempDir dir;
    auto root = dir / "project";
    for (const char* path : {"a.tex", "b-gone.tex", "c-folder.tex", "d.tex"})
        write_text(root / path, path);
    set_sync_step_hook([&](std::string_view step) {
        if (step != "pack-file" || !fs::exists(root / "b-gone.tex"))
            return;
        fs::remove(root / "b-gone.tex");
        fs::remove(root / "c-folder.tex");
        fs::create_directory(root / "c-folder.tex");
    });
    auto packed = zip_project_folder(nullptr, root, dir / "p.zip");
    set_sync_step_hook({});
    ASSERT_TRUE(packed) << packed.error().message;
    EXPECT_EQ(*packed, 2u);
}

// The zip of an upload goes to the temporary folder it is given (the backend's), not the
// process's TMPDIR.
TEST(TempZips, GoToTheFolderGiven) {
    TempDir dir;
    auto root = dir / "project";
    write_text(root / "main.tex", "x");
    auto temp = dir / "backend-temp";
    fs::create_directories(temp);
    auto packed = pack_project(Folder::open(root).value(), root, "quillora-upload-", "given",
                               nullptr, {}, temp);
    ASSERT_TRUE(packed) << packed.error().message;
    EXPECT_EQ(packed->zip_path.parent_path(), temp);
    EXPECT_TRUE(packed->zip_path.filename().string().starts_with("quillora-upload-given-"));
    EXPECT_TRUE(testing::temp_files_with_prefix("quillora-upload-given-").empty());
    fs::remove(packed->zip_path);
}

TEST(UploadStream, OneEventAsEachChunkBegins) {
    for (std::size_t size : {std::size_t(0), std::size_t(10), std::size_t(262144),
                             std::size_t(262145), std::size_t(3 * 262144 + 7)}) {
        SCOPED_TRACE(size);
        auto bytes = std::make_shared<std::string>(size, 'z');
        std::vector<SyncProgress> events;
        UploadChunkStream stream([&](const SyncProgress& p) { events.push_back(p); }, bytes, size);
        std::string sent;
        char buffer[65536];
        for (std::size_t n; (n = stream.read(buffer, sizeof buffer)) > 0;)
            sent.append(buffer, n);
        EXPECT_EQ(sent, *bytes);
        std::size_t chunks = (size + 262143) / 262144;
        ASSERT_EQ(events.size(), chunks);
        for (std::size_t i = 0; i < chunks; ++i) {
            EXPECT_EQ(events[i].stage, "upload");
            EXPECT_EQ(events[i].received, std::min<std::uint64_t>((i + 1) * 262144, size));
            EXPECT_EQ(events[i].total, size);
        }
    }
}

// Calls in one millisecond each get a file of their own, created new and private; the first
// keeps the plain name.
TEST(TempZips, CallsInOneMillisecondEachGetAPrivateFileOfTheirOwn) {
    std::vector<TempZip> zips;
    std::set<std::string> names;
    bool shared_millisecond = false;
    for (int i = 0; i < 10000 && !(shared_millisecond && zips.size() >= 50); ++i) {
        auto zip = create_temp_zip("quillora-sync-", "temp zip test");
        ASSERT_TRUE(zip) << zip.error();
        std::string name = zip->path.filename().string();
        EXPECT_TRUE(name.starts_with("quillora-sync-temp zip test-")) << name;
        EXPECT_TRUE(name.ends_with(".zip")) << name;
        EXPECT_TRUE(names.insert(name).second) << name;
        shared_millisecond = shared_millisecond || name.size() > 50;
        EXPECT_EQ(fs::status(zip->path).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write);
        zips.push_back(std::move(*zip));
    }
    EXPECT_TRUE(shared_millisecond);
    for (const auto& zip : zips)
        fs::remove(zip.path);
    EXPECT_TRUE(testing::temp_files_with_prefix("quillora-sync-temp zip test-").empty());
}

} // namespace
} // namespace quillora::sync

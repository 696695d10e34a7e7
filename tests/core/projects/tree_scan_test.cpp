/*
 * Checks which project files the two workspace scans return, and when a scan fails as a whole. The
 * plain scan passes over links and repairs odd names, while the scan with hidden files, used for
 * isolation, enters some dotted folders but refuses links and paths it cannot carry over
 * faithfully. Both return a map from relative path to content, which the tests compare as an
 * ordered list of keys. The last test takes an isolation scan as a baseline, changes the tree, and
 * checks that the direct comparison agrees. Helpers working through descriptors build and remove
 * trees whose paths are too long to use whole.
 */
#include "core/projects/tree_scan.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/unprivileged_thread.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Keeps the map's own order, so the expected lists must be sorted by byte value: capitals come
// before small letters, as in "Venv/kept.tex" ahead of "empty.tex".
std::vector<std::string> keys(const ScanMap& map) {
    std::vector<std::string> result;
    for (const auto& [key, value] : map)
        result.push_back(key);
    return result;
}

// One tree scanned in both modes. Near misses sit beside the names that are left out, such as
// "main.AUX" beside "main.aux" and "Venv" beside "venv", to pin that the rules respect case and
// match whole names.
TEST(TreeScan, NameRulesByMode) {
    TempDir temp;
    auto root = temp / "p";
    for (const char* file : {"main.tex",
                             "main.aux",
                             "main.log",
                             "main.pdf",
                             "main.synctex.gz",
                             "main.run.xml",
                             "fig.pdf",
                             "paper.tex",
                             "paper.pdf",
                             ".latexmkrc",
                             ".env",
                             ".env.local",
                             "main.AUX",
                             "main.Log",
                             ".aux",
                             "x.fdb_latexmk",
                             "sub/inner.tex",
                             ".github/ci.yml",
                             ".git/config",
                             ".orvel/build/main.pdf",
                             ".codexorvel/state",
                             ".venv/bin/python",
                             "deep/node_modules/m.js",
                             "deep/venv/v.py",
                             "env/e",
                             "target/t",
                             "__pycache__/c.pyc",
                             "Venv/kept.tex",
                             "node_modules2/kept.js",
                             "empty.tex"})
        testing::write_text(root / file, std::string(file) == "empty.tex" ? "" : "x");
    // Holds no file, so it must not appear in either result: the map has keys for files alone.
    fs::create_directories(root / "empty-folder");

    // Drops dotted folders, dependency and build folders at any depth, and the auxiliary files
    // main.aux, main.log and x.fdb_latexmk. Dotted files directly in the root stay, and so does
    // ".aux", which is a bare name without an extension.
    auto plain = scan_workspace_files(root);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(keys(*plain),
              (std::vector<std::string>{
                  ".aux", ".env", ".env.local", ".latexmkrc", "Venv/kept.tex", "empty.tex",
                  "fig.pdf", "main.AUX", "main.Log", "main.pdf", "main.run.xml", "main.synctex.gz",
                  "main.tex", "node_modules2/kept.js", "paper.pdf", "paper.tex", "sub/inner.tex"}));
    // An empty file still gets an entry with no bytes, which keeps it distinct from a missing one.
    EXPECT_TRUE(plain->at("empty.tex").empty());
    EXPECT_EQ(plain->at("main.tex"), Bytes{'x'});

    // Here .github is entered, but the .env files and typesetting output go. Of the PDFs, main.pdf
    // and paper.pdf lie beside a .tex file of the same name and are dropped, while fig.pdf has no
    // such source and stays.
    auto isolated = scan_workspace_files_with_hidden(root);
    ASSERT_TRUE(isolated) << isolated.error();
    EXPECT_EQ(keys(*isolated),
              (std::vector<std::string>{".aux", ".github/ci.yml", ".latexmkrc", "Venv/kept.tex",
                                        "empty.tex", "fig.pdf", "main.AUX", "main.Log", "main.tex",
                                        "node_modules2/kept.js", "paper.tex", "sub/inner.tex"}));
}

// The plain scan ignores links to files and folders alike, so nothing outside is read. The
// isolation scan fails instead of silently giving an incomplete copy.
TEST(TreeScan, LinksByMode) {
    TempDir temp;
    auto root = temp / "p";
    testing::write_text(root / "main.tex", "x");
    testing::write_text(temp / "outside/secret.tex", "secret");
    fs::create_directory_symlink(temp / "outside", root / "linked");
    fs::create_symlink(temp / "outside/secret.tex", root / "alias.tex");

    auto plain = scan_workspace_files(root);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(keys(*plain), (std::vector<std::string>{"main.tex"}));

    auto isolated = scan_workspace_files_with_hidden(root);
    ASSERT_FALSE(isolated);
    // Either link may be met first, since the order of a directory listing is not fixed, so both
    // messages are accepted.
    EXPECT_TRUE(isolated.error() == "Cannot isolate symbolic link: " + (root / "linked").string() ||
                isolated.error() ==
                    "Cannot isolate symbolic link: " + (root / "alias.tex").string())
        << isolated.error();

    fs::remove(root / "linked");
    fs::remove(root / "alias.tex");
    // A link under a name that is left out anyway does not fail the scan: the name rule is applied
    // ahead of the link rule.
    fs::create_directory_symlink(temp / "outside", root / ".git");
    auto skipped = scan_workspace_files_with_hidden(root);
    ASSERT_TRUE(skipped) << skipped.error();
    EXPECT_EQ(keys(*skipped), (std::vector<std::string>{"main.tex"}));
}

// The byte FF cannot occur in UTF-8. The plain scan shows it as U+FFFD, which no longer names the
// file on disk; isolation needs the exact path and refuses.
TEST(TreeScan, IsolationRefusesNonUtf8Paths) {
    TempDir temp;
    auto root = temp / "p";
    testing::write_text(root / std::string("bad\xff.tex"), "x");
    auto plain = scan_workspace_files(root);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(keys(*plain), (std::vector<std::string>{"bad\xEF\xBF\xBD.tex"}));
    EXPECT_EQ(scan_workspace_files_with_hidden(root).error(), "Non-UTF-8 workspace path");
}

// Makes the file `relative` ("/" separators) under `root` folder by folder through descriptors,
// so that its whole path may be longer than the system takes at once.
void write_deep_file(const fs::path& root, const std::string& relative) {
    // Each step needs just one name relative to an open folder, so the system's limit on a whole
    // path does not apply.
    int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    std::size_t start = 0;
    // Takes one component per turn. For "sub/x" the slash is at 3, so "sub" is made and entered,
    // start becomes 4, and the loop ends with "x" left as the file name.
    for (auto slash = relative.find('/'); slash != std::string::npos;
         start = slash + 1, slash = relative.find('/', start)) {
        auto name = relative.substr(start, slash - start);
        // Fails if the folder already exists, so a tree left by an earlier case has to be cleared
        // first.
        ASSERT_EQ(::mkdirat(folder, name.c_str(), 0755), 0);
        int inner = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(folder);
        ASSERT_GE(inner, 0);
        // The parent is already closed, so one folder descriptor is held at a time, however deep
        // the path goes.
        folder = inner;
    }
    int file =
        ::openat(folder, relative.substr(start).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ::close(folder);
    ASSERT_GE(file, 0);
    ::close(file);
}

// Removes everything below the open folder `folder`, through descriptors.
void remove_below(int folder) {
    // closedir also closes the descriptor given to fdopendir. Handing over a duplicate keeps the
    // caller's folder open for the removals below.
    DIR* listing = ::fdopendir(::dup(folder));
    ASSERT_NE(listing, nullptr);
    // Names are copied out before anything is deleted, because readdir may reuse its entry and
    // removing during a listing can upset what it returns.
    std::vector<std::pair<std::string, bool>> entries;
    while (auto* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        // Following ".." would lead the recursion out of the folder being emptied.
        if (name != "." && name != "..")
            entries.emplace_back(name, entry->d_type == DT_DIR);
    }
    ::closedir(listing);
    for (const auto& [name, is_folder] : entries) {
        if (is_folder) {
            int inner = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ASSERT_GE(inner, 0);
            // The inner folder must be emptied first, since AT_REMOVEDIR removes a folder only
            // when nothing is left in it.
            remove_below(inner);
            ::close(inner);
        }
        ASSERT_EQ(::unlinkat(folder, name.c_str(), is_folder ? AT_REMOVEDIR : 0), 0);
    }
}

// The paths an isolation scan finds are held to the project's path rules on their text: a name
// the rules refuse, or a path too long for the system, whole or below the root, fails the scan.
TEST(TreeScan, IsolationRefusesFoundPathsThatBreakThePathRules) {
    TempDir temp;
    auto root = temp / "p";
    fs::create_directories(root);
    // Measured on the resolved path, because the temporary directory may itself be reached through
    // a link and the limit cases below depend on the exact byte count.
    const auto canonical_length = fs::canonical(root).native().size();
    // Folders of 200-byte names down to a path of `length` bytes, ending in a file.
    auto deep_path = [](std::size_t length) {
        std::string path;
        // Adds a folder while at least one byte remains for the file name. For length 500 the path
        // grows to 201 and 402 bytes, then stops, and a 98-byte file name completes it.
        while (path.size() + 201 < length)
            path += std::string(200, 'd') + "/";
        return path + std::string(length - path.size(), 'f');
    };
    const std::string too_long = "File name too long (os error 36)";
    struct Case {
        std::string path;
        std::optional<std::string> failure; // none: scanned
    };
    // Linux allows 4096 bytes for a path including the closing zero, so 4095 is the longest. With
    // a root of 20 bytes, a relative path of 4074 gives 20 + 1 + 4074 = 4095 and is scanned; 4075
    // is one too many. The last case is too long even without the root.
    const Case cases[] = {
        {"plain.tex", std::nullopt},
        {"a:b.tex", "Expected a project-relative path"},
        {"sub/back\\slash.tex", "Expected a project-relative path"},
        {deep_path(4095 - canonical_length - 1), std::nullopt},
        {deep_path(4095 - canonical_length), too_long},
        {deep_path(4096), too_long},
    };
    for (const auto& test : cases) {
        // Shortened because the deep paths run to about 4000 bytes.
        SCOPED_TRACE(test.path.substr(0, 40));
        write_deep_file(root, test.path);
        auto scanned = scan_workspace_files_with_hidden(root);
        if (test.failure) {
            ASSERT_FALSE(scanned);
            EXPECT_EQ(scanned.error(), *test.failure);
        } else {
            ASSERT_TRUE(scanned) << scanned.error();
            // A single key equal to the path also shows that the previous case left nothing
            // behind.
            EXPECT_EQ(keys(*scanned), std::vector<std::string>{test.path});
        }
        // Empties the root but keeps it for the next case. This goes through descriptors too,
        // because the deepest entries cannot be named by one path.
        int folder = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        remove_below(folder);
        ::close(folder);
    }
}

// A root that is gone is an error, not an empty map, so it cannot be mistaken for a project
// without files.
TEST(TreeScan, FailsForAMissingRoot) {
    TempDir temp;
    EXPECT_EQ(scan_workspace_files(temp / "gone").error(),
              "No such file or directory (os error 2)");
}

TEST(TreeScan, ASocketIsPassedOverAndAnUnreadableFileFailsTheWholeScan) {
    TempDir temp;
    auto root = temp / "p";
    testing::write_text(root / "main.tex", "x");
    // A socket cannot be opened for reading, not even by root: it is no file of the project and
    // is passed over without being opened.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Zeroed, so the path copied in below, which comes without its terminator, is followed by a
    // zero byte.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    auto socket_path = (root / "agent.sock").string();
    // Strictly less, to leave room for that zero byte in the fixed-size field.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::copy(socket_path.begin(), socket_path.end(), address.sun_path);
    // Binding creates the socket's entry in the folder. Closing the descriptor later does not
    // remove it, so the second scan meets it as well.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    auto scanned = scan_workspace_files(root);
    ::close(fd);
    ASSERT_TRUE(scanned) << scanned.error();
    EXPECT_EQ(keys(*scanned), (std::vector<std::string>{"main.tex"}));

    testing::write_text(root / "locked.tex", "secret");
    std::filesystem::permissions(root / "locked.tex", std::filesystem::perms::none);
    // Root may read a file whatever its mode bits say, so the scan runs without capabilities to
    // make the refusal happen even when the tests run as root.
    ASSERT_TRUE(testing::run_without_capabilities([&] {
        auto refused = scan_workspace_files(root);
        ASSERT_FALSE(refused);
        // The error starts with the full path, which tells which file stopped the scan; main.tex,
        // though readable, is not returned on its own.
        EXPECT_EQ(refused.error(),
                  (root / "locked.tex").string() + ": Permission denied (os error 13)");
    }));
}

// Each case scans a small tree, changes it, and asks whether the tree still equals that scan.
TEST(TreeScan, ComparesWithAnEarlierIsolationScan) {
    // Larger than one read, so that a change in the last byte lies in a later chunk.
    const std::string big(600000, 'b');
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        // Three outcomes in one field: true and false are answers of a comparison that worked,
        // while an empty value means that it must return an error.
        std::optional<bool> equal; // none: the scan fails
    };
    // Several changes keep the file size, such as "main" to "mAin" and the large file's last byte
    // from "?" to "!", so comparing sizes would not be enough.
    const std::vector<Case> cases = {
        {"unchanged", [](const fs::path&) {}, true},
        {"left-out files added",
         [](const fs::path& root) {
             // The isolation scan leaves out all three of these, so they must not count as a
             // difference.
             testing::write_text(root / "main.aux", "aux");
             testing::write_text(root / ".git/HEAD", "ref");
             testing::write_text(root / "venv/lib.py", "py");
         },
         true},
        {"rewritten with the same bytes",
         [](const fs::path& root) { testing::write_text(root / "main.tex", "main"); }, true},
        {"one byte changed",
         [](const fs::path& root) { testing::write_text(root / "main.tex", "mAin"); }, false},
        {"last byte of a large file changed",
         [&](const fs::path& root) { testing::write_text(root / "fig/big.bin", big + "!"); },
         false},
        {"file grown",
         [](const fs::path& root) { testing::write_text(root / "main.tex", "main2"); }, false},
        {"file shortened",
         [](const fs::path& root) { testing::write_text(root / "main.tex", "mai"); }, false},
        {"empty file filled",
         [](const fs::path& root) { testing::write_text(root / "empty.tex", "x"); }, false},
        {"file added",
         [](const fs::path& root) { testing::write_text(root / "sub/new.tex", "new"); }, false},
        {"file removed", [](const fs::path& root) { fs::remove(root / "sub/a.tex"); }, false},
        {"file replaced by a folder",
         [](const fs::path& root) {
             // The old file and the new one inside the folder are both empty, so the difference
             // lies in the key alone: "empty.tex" against "empty.tex/inner".
             fs::remove(root / "empty.tex");
             testing::write_text(root / "empty.tex/inner", "");
         },
         false},
        {"link added",
         [](const fs::path& root) { fs::create_symlink(root / "main.tex", root / "alias.tex"); },
         std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // A new directory for each case, so that no change carries over to the next.
        TempDir temp;
        auto root = temp / "p";
        testing::write_text(root / "main.tex", "main");
        testing::write_text(root / "empty.tex", "");
        testing::write_text(root / "sub/a.tex", "a");
        testing::write_text(root / "fig/big.bin", big + "?");
        // Must be taken before the change; scanned afterwards, it would equal the tree in every
        // case that can be scanned.
        auto expected = scan_workspace_files_with_hidden(root);
        ASSERT_TRUE(expected) << expected.error();
        test.change(root);
        auto folder = Folder::open(root, Links::NoFollow);
        ASSERT_TRUE(folder) << folder.error();
        auto equal = project_files_with_hidden_equal(*folder, root, *expected);
        // Tests whether an answer is expected, not whether it is true: an expected false also
        // takes this branch.
        if (test.equal) {
            ASSERT_TRUE(equal) << equal.error();
            EXPECT_EQ(*equal, *test.equal);
        } else {
            ASSERT_FALSE(equal);
            // The comparison must fail with the same text as a full scan of the changed tree, so
            // callers see one message for a given cause.
            EXPECT_EQ(equal.error(), scan_workspace_files_with_hidden(root).error());
        }
    }
}

} // namespace
} // namespace quillora

/*
 * Checks how version names are parsed, how nvm's bin folders are ordered, how a tool search path
 * is joined and how a probe program is run with that path. Tests that need files build their own
 * tree in a TempDir. The command tests write small shell scripts there and run them as real
 * processes, so that exit status, output and leftover children can be observed.
 */
#include "core/environment/tool_path.hpp"

#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

namespace quillora::environment {
namespace {

using testing::TempDir;
using testing::write_text;

void make_folders(const TempDir& dir, std::initializer_list<const char*> folders) {
    for (const char* folder : folders)
        std::filesystem::create_directories(dir / folder);
}

void write_script(const std::filesystem::path& path, const std::string& body) {
    write_text(path, "#!/bin/sh\n" + body + "\n");
    // This replaces the mode with 0700; without the execute bit the script could not be started by
    // its path.
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

TEST(NodeVersion, ParsesNvmFolderNames) {
    struct Case {
        const char* name;
        std::optional<NodeVersion> key;
    };
    // The leading v is optional, missing parts count as 0, and a part ends at its first non-digit,
    // so "1.2.x" gives 1.2.0. Without a readable first number there is no key. The last two rows
    // sit at the 64-bit limit: 2^64 as the first part gives no key, while 2^64-1 is kept, the
    // overflowing second part becomes 0 and the 1 after it is still read.
    const Case cases[] = {
        {"20.11.1", NodeVersion{20, 11, 1}},
        {"v20.11.1", NodeVersion{20, 11, 1}},
        {"18", NodeVersion{18, 0, 0}},
        {"21.0.0-nightly", NodeVersion{21, 0, 0}},
        {"1.2.x", NodeVersion{1, 2, 0}},
        {"+7.+8.9", NodeVersion{7, 8, 9}},
        {"3.4.5.6", NodeVersion{3, 4, 5}},
        {"V20.1.0", std::nullopt},
        {"lts", std::nullopt},
        {"", std::nullopt},
        {"v", std::nullopt},
        {"-1.0.0", std::nullopt},
        {"18446744073709551616.0.0", std::nullopt},
        {"18446744073709551615.99999999999999999999.1", NodeVersion{18446744073709551615u, 0, 1}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_node_version(c.name), c.key) << c.name;
}

TEST(NvmNodeBins, DefaultAliasFirstThenHighestVersionsAndUnkeyedLast) {
    TempDir home;
    const auto root = home / ".nvm/versions/node";
    // Parts compare as numbers, so 20.11.1 goes before 20.2.0, which a text comparison would turn
    // round. "lts" has no version and goes last.
    make_folders(home, {".nvm/versions/node/9.5.0", ".nvm/versions/node/v20.11.1",
                        ".nvm/versions/node/lts", ".nvm/versions/node/20.2.0"});
    // If links were followed, 30.0.0 would lead the versions; its absence from the expected list
    // shows that they are skipped.
    std::filesystem::create_directory_symlink(root / "9.5.0", root / "v30.0.0");
    write_text(root / "README", "not a folder");
    // The alias is trimmed and put first, although no 18.19.0 folder exists and 20.11.1 is higher.
    write_text(home / ".nvm/alias/default", "  18.19.0 \n");

    auto bins = nvm_node_bins(home.path());
    std::vector<std::filesystem::path> expected{root / "18.19.0/bin", root / "v20.11.1/bin",
                                                root / "20.2.0/bin", root / "9.5.0/bin",
                                                root / "lts/bin"};
    EXPECT_EQ(bins, expected);
}

TEST(NvmNodeBins, NothingWithoutNvmAndNoAliasWhenItsFileIsBlank) {
    TempDir home;
    EXPECT_TRUE(nvm_node_bins(home.path()).empty());
    make_folders(home, {".nvm/versions/node/v22.1.0"});
    write_text(home / ".nvm/alias/default", " \n");
    EXPECT_EQ(nvm_node_bins(home.path()),
              std::vector<std::filesystem::path>{home / ".nvm/versions/node/v22.1.0/bin"});
}

TEST(BuildToolPath, KeepsExistingFoldersOnceInOrderThenNpmThenNvm) {
    TempDir dir;
    make_folders(dir, {"a", "b", "prefix/bin", "home/.npm-global/bin",
                       "home/.nvm/versions/node/v20.1.0/bin", "home/.nvm/versions/node/v8.0.0/bin",
                       "odd:name/bin"});
    const std::string a = (dir / "a").string();
    const std::string b = (dir / "b").string();
    ToolEnvironment environment;
    // Missing, empty and repeated entries (also with trailing separators) are left out.
    environment.path_variable = a + ":" + (dir / "missing").string() + "::" + a + "/:" + b +
                                "//:" + b + ":" + (dir / "prefix/bin").string();
    environment.npm_config_prefix = (dir / "prefix").string();
    environment.home = dir / "home";
    // The first spelling of a folder is kept: a precedes a/, and b// precedes b, so the result
    // holds a and b//.
    std::string expected = a + ":" + b + "//:" + (dir / "prefix/bin").string() + ":" +
                           (dir / "home/.npm-global/bin").string() + ":" +
                           (dir / "home/.nvm/versions/node/v20.1.0/bin").string() + ":" +
                           (dir / "home/.nvm/versions/node/v8.0.0/bin").string();
    EXPECT_EQ(build_tool_path(environment), expected);

    // A folder whose name holds ":" cannot be written into the path and is dropped alone.
    environment.path_variable = "";
    environment.npm_config_prefix = (dir / "odd:name").string();
    EXPECT_EQ(build_tool_path(environment),
              (dir / "home/.npm-global/bin").string() + ":" +
                  (dir / "home/.nvm/versions/node/v20.1.0/bin").string() + ":" +
                  (dir / "home/.nvm/versions/node/v8.0.0/bin").string());
}

TEST(FirstOutputLine, TakesTheFirstLineTrimmed) {
    EXPECT_EQ(first_output_line(""), "");
    EXPECT_EQ(first_output_line("v20.1.0\r\nsecond\r\n"), "v20.1.0");
    EXPECT_EQ(first_output_line("  only  "), "only");
    // The line is cut before it is trimmed, so a leading line break gives "" and not "second".
    EXPECT_EQ(first_output_line("\nsecond"), "");
}

TEST(CommandWithToolPath, GivesTrimmedOutputOfAProgramThatSucceeds) {
    TempDir dir;
    struct Case {
        const char* body;
        std::optional<std::string> output;
    };
    // Only the ends are trimmed, so the inner \r\n stays. A non-zero exit discards the output, and
    // blank output or output on stderr alone counts as none. The invalid byte 0xFF becomes U+FFFD,
    // which is EF BF BD in UTF-8.
    const Case cases[] = {
        {"printf '  v1.2.3 \\n'", "v1.2.3"},
        {"printf 'v1\\r\\nv2\\r\\n'", "v1\r\nv2"},
        {"echo version; exit 1", std::nullopt},
        {"printf '\\n  \\n'", std::nullopt},
        {"echo to-stderr >&2", std::nullopt},
        {"printf 'bad \\377 byte'", "bad \xEF\xBF\xBD byte"},
    };
    int index = 0;
    for (const Case& c : cases) {
        auto script = dir / ("probe" + std::to_string(index++));
        write_script(script, c.body);
        EXPECT_EQ(command_with_tool_path(script.string(), {}), c.output) << c.body;
    }
    EXPECT_EQ(command_with_tool_path((dir / "absent").string(), {}), std::nullopt);
    EXPECT_EQ(command_with_tool_path("quillora-no-such-program", {"--version"}), std::nullopt);
}

TEST(CommandWithToolPath, RunsInTheHomeFolderWithTheToolPathAndArguments) {
    TempDir dir;
    auto script = dir / "show";
    write_script(script, "echo \"$(pwd -P)|$PATH|$1|$2\"");
    auto output = command_with_tool_path(script.string(), {"one", "two words"});
    ASSERT_TRUE(output);
    // pwd -P prints the path with links resolved, so the expected folder is resolved as well.
    std::string expected_home = std::filesystem::canonical(tool_home_folder()).string();
    EXPECT_EQ(*output, expected_home + "|" + augmented_tool_path() + "|one|two words");
}

TEST(CommandWithToolPath, AHangingProbeIsKilledAndGivesNothing) {
    TempDir dir;
    auto script = dir / "hang";
    auto marker = dir / "grandchild.pid";
    // The script leaves a background child, records its pid, prints a usable line and then waits,
    // so it outlives the 300 ms limit with output already written. That output must still be
    // discarded.
    write_script(script, "sleep 30 & echo $! > '" + marker.string() + "'; echo v1; wait");
    EXPECT_EQ(command_with_tool_path(script.string(), {}, std::chrono::milliseconds(300)),
              std::nullopt);
    // The probe's whole process group went with it.
    std::string pid = testing::read_text(marker);
    ASSERT_FALSE(pid.empty());
    EXPECT_FALSE(testing::process_alive(std::stoi(pid)));
}

} // namespace
} // namespace quillora::environment

/*
 * Checks the environment report and the disk measuring and mirror list that go with it. The report
 * tests start a driver session with a chosen HOME and PATH, request the report through report_of
 * and compare its fields. The first compares them with what the machine's real tools print, while
 * the others plant small scripts and login files in temporary folders to decide what is found. The
 * last two tests call download_mirrors and the disk functions directly, without a driver.
 */
#include "core/environment/disk_check.hpp"
#include "core/environment/environment_report.hpp"

#include "tests/support/driver_session.hpp"
#include "tests/support/shell_oracle.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace quillora {
namespace {

using testing::DriverOptions;
using testing::DriverSession;
using testing::shell_output;
using testing::TempDir;
using testing::write_executable;
using testing::write_text;

// Asks for one report and returns its "ok" part with the keys in the order they were sent. It
// throws on a missing or failed answer, because the ASSERT macros cannot be used in a function
// that returns a value. A null base leaves the choice of disk to the report, which then measures
// the home folder.
OrderedJson report_of(DriverSession& driver, const Json& base = nullptr) {
    int request = driver.send("environment_report", {{"baseDir", base}});
    auto answer = driver.wait_for_answer(request);
    if (!answer || !answer->contains("ok"))
        throw std::runtime_error("no report: " + (answer ? answer->dump() : driver.stderr_text()));
    return (*driver.ordered_answer(request))["ok"];
}

// OrderedJson keeps the order of insertion, so comparing this list checks the order of the keys as
// well as their names.
std::vector<std::string> keys_of(const OrderedJson& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

TEST(EnvironmentReport, AgreesWithTheSystemsOwnTools) {
    TempDir dir;
    const auto home = dir / "home";
    // A registry that is not npm's default, so finding it in the report proves that this home's
    // file was read.
    write_text(home / ".npmrc", "registry=http://127.0.0.1:4873/\n");
    DriverSession driver(dir.path(),
                         DriverOptions{{{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}},
                                       {"NPM_CONFIG_PREFIX", "XDG_CONFIG_HOME"}});
    OrderedJson report = report_of(driver);
    // Runs the comparison commands from the same home as the driver, so that npm reads the .npmrc
    // written above and not the one of the user running the tests.
    const std::string in_home = "cd '" + home.string() + "' && HOME='" + home.string() + "' ";

    // The fixed values from here on tie the test to x86-64 Linux with TeX Live, Node and npm
    // installed under /usr/bin.
    const OrderedJson& os = report["os"];
    EXPECT_EQ(os["platform"], "linux");
    EXPECT_EQ(os["arch"], "x86_64");
    EXPECT_EQ(os["version"], shell_output("uname -sr"));
    EXPECT_EQ(os["homeDir"], home.string());
    EXPECT_EQ(os["downloadsDir"], (home / "Downloads").string());

    const OrderedJson& tex = report["tex"];
    EXPECT_EQ(tex["installed"], true);
    EXPECT_EQ(tex["engines"], OrderedJson({"pdflatex", "xelatex", "lualatex"}));
    EXPECT_EQ(tex["version"], shell_output("pdflatex --version | head -1"));
    EXPECT_EQ(tex["distribution"], "texlive");
    EXPECT_EQ(tex["binDir"], "/usr/bin");
    // Nothing has to be downloaded for TeX, because it is already installed.
    EXPECT_EQ(report["texRequiredBytes"], 0);

    const OrderedJson& codex = report["codex"];
    EXPECT_EQ(codex["installed"], false);
    EXPECT_EQ(codex["path"], nullptr);
    EXPECT_EQ(codex["nodeVersion"], shell_output(in_home + "node --version"));
    EXPECT_EQ(codex["npmVersion"], shell_output(in_home + "npm --version"));
    EXPECT_EQ(codex["npmRegistry"], shell_output(in_home + "npm config get registry"));
    EXPECT_EQ(codex["npmRegistry"], "http://127.0.0.1:4873/");
    EXPECT_EQ(codex["nodePath"], "/usr/bin/node");
    EXPECT_EQ(codex["npmPath"], "/usr/bin/npm");
    // 300 MiB (300 * 1024 * 1024), asked for because the agent program is missing; it drops to 0
    // once one is found.
    EXPECT_EQ(report["codexRequiredBytes"], 314572800);

    const OrderedJson& disk = report["disk"];
    EXPECT_EQ(disk["path"], home.string());
    // Available plus used leaves out the blocks reserved for root, so the sum can be smaller than
    // the size df would show. The tail drops the header line.
    std::string df = shell_output("df -B1 --output=avail,used '" + home.string() + "' | tail -1");
    unsigned long long available = 0, used = 0;
    ASSERT_EQ(std::sscanf(df.c_str(), "%llu %llu", &available, &used), 2) << df;
    // Other programs write to the same disk meanwhile: the free count may move a little, the
    // total hardly at all.
    EXPECT_NEAR(disk["freeBytes"].get<double>(), double(available), 1024.0 * 1024 * 1024);
    // A write moves bytes from available to used and leaves their sum nearly unchanged, hence 64
    // MiB of tolerance here against 1 GiB for the free count.
    EXPECT_NEAR(disk["totalBytes"].get<double>(), double(available + used), 64.0 * 1024 * 1024);
    // The sum of both needs: 0 for TeX and 314572800 for the agent program.
    EXPECT_EQ(disk["requiredBytes"], 314572800);
    EXPECT_EQ(report["issues"], OrderedJson({"codexMissing"}));

    EXPECT_EQ(keys_of(report),
              (std::vector<std::string>{"os", "tex", "codex", "disk", "mirrors", "texRequiredBytes",
                                        "codexRequiredBytes", "issues"}));
    EXPECT_EQ(keys_of(codex),
              (std::vector<std::string>{"installed", "path", "version", "loggedIn", "configured",
                                        "configPath", "nodeVersion", "npmVersion", "npmRegistry",
                                        "nodePath", "npmPath"}));
}

TEST(EnvironmentReport, FindsTheAgentProgramInEachCandidateAndReadsTheLoginFiles) {
    TempDir dir;
    const auto home = dir / "home";
    const auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    // A node that answers only with a failure, and an npm without a registry.
    write_executable(bin / "node", "#!/bin/sh\necho v20.0.0\nexit 1\n");
    // Answers "undefined" to any config command, which the report must turn into null, and a
    // version to everything else.
    write_executable(bin / "npm", "#!/bin/sh\nif [ \"$1\" = config ]; then echo undefined; "
                                  "else echo 10.1.0; fi\n");
    // PATH holds only the fake programs, so an agent program installed on the machine cannot be
    // picked up from there.
    DriverSession driver(dir.path(),
                         DriverOptions{{{"HOME", home.string()},
                                        {"PATH", bin.string()},
                                        {"NPM_CONFIG_PREFIX", (dir / "prefix").string()}},
                                       {}});
    const std::filesystem::path candidates[] = {
        home / ".local/bin/codex",
        home / ".codex/bin/codex",
        dir / "prefix/bin/codex",
        home / ".npm-global/bin/codex",
        home / ".nvm/versions/node/v20.1.0/bin/codex",
    };
    // Each candidate is removed before the next is written, so every location has to be found by
    // itself. One driver serves all the rounds, which also shows that each report looks at the
    // disk again.
    for (const auto& candidate : candidates) {
        // Prints two lines, of which only the first may become the version.
        write_executable(candidate, "#!/bin/sh\necho \"codex-cli 0.1.0\"\necho second line\n");
        OrderedJson report = report_of(driver);
        EXPECT_EQ(report["codex"]["installed"], true) << candidate;
        EXPECT_EQ(report["codex"]["path"], candidate.string());
        EXPECT_EQ(report["codex"]["version"], "codex-cli 0.1.0");
        EXPECT_EQ(report["codexRequiredBytes"], 0);
        std::filesystem::remove(candidate);
    }

    OrderedJson nodes = report_of(driver);
    EXPECT_EQ(nodes["codex"]["nodePath"], (bin / "node").string());
    // The script printed v20.0.0 but exited with 1, so its output does not count, although its
    // path is still reported.
    EXPECT_EQ(nodes["codex"]["nodeVersion"], nullptr);
    EXPECT_EQ(nodes["codex"]["npmVersion"], "10.1.0");
    EXPECT_EQ(nodes["codex"]["npmRegistry"], nullptr);

    struct Case {
        bool codex, auth, config;
        std::vector<std::string> issues;
    };
    // The loggedOut issue needs an installed program with neither login file: a config.toml alone
    // is enough to avoid it, and a missing program hides it. The failing node script adds
    // nodeMissing to every row.
    const Case cases[] = {
        {true, false, false, {"loggedOut", "nodeMissing"}},
        {true, true, false, {"nodeMissing"}},
        {true, false, true, {"nodeMissing"}},
        {true, true, true, {"nodeMissing"}},
        {false, false, false, {"codexMissing", "nodeMissing"}},
        {false, true, true, {"codexMissing", "nodeMissing"}},
    };
    for (const Case& c : cases) {
        // Clears what the previous case left; the .codex folder holds both login files.
        std::filesystem::remove_all(home / ".local");
        std::filesystem::remove_all(home / ".codex");
        if (c.codex)
            write_executable(home / ".local/bin/codex", "#!/bin/sh\nexit 3\n");
        if (c.auth)
            write_text(home / ".codex/auth.json", "{}");
        if (c.config)
            write_text(home / ".codex/config.toml", "");
        OrderedJson report = report_of(driver);
        const OrderedJson& codex = report["codex"];
        EXPECT_EQ(report["issues"], OrderedJson(c.issues)) << c.codex << c.auth << c.config;
        EXPECT_EQ(codex["installed"], c.codex);
        // The script exits with 3, so the program counts as installed by its presence while its
        // version stays null.
        EXPECT_EQ(codex["version"], nullptr);
        // Only auth.json makes it logged in, and only config.toml makes it configured, even when
        // that file is empty.
        EXPECT_EQ(codex["loggedIn"], c.auth);
        EXPECT_EQ(codex["configured"], c.config);
        EXPECT_EQ(codex["configPath"], c.config
                                           ? OrderedJson((home / ".codex/config.toml").string())
                                           : OrderedJson(nullptr));
    }
}

TEST(EnvironmentReport, ASmallDiskIsReportedLowLast) {
    // The test needs a small file system of its own, and is skipped where one cannot be set up.
    if (auto why = testing::small_tmpfs_unavailable())
        GTEST_SKIP() << *why;
    TempDir dir;
    const auto small = dir / "small";
    std::filesystem::create_directories(small);
    std::filesystem::create_directories(dir / "bin");
    // The disk is 8 MiB (8 << 20 bytes), far below the 300 MiB needed, so it is too small even
    // when empty. The bin folder stays empty, which makes both codex and node missing.
    DriverSession driver(dir.path(), DriverOptions{{{"HOME", (dir / "home").string()},
                                                    {"PATH", (dir / "bin").string()}},
                                                   {"NPM_CONFIG_PREFIX"},
                                                   testing::small_tmpfs_wrapper(small, 8 << 20)});
    OrderedJson report = report_of(driver, small.string());
    const OrderedJson& disk = report["disk"];
    EXPECT_EQ(disk["path"], small.string());
    EXPECT_EQ(disk["totalBytes"], 8 << 20);
    EXPECT_GT(disk["freeBytes"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(disk["requiredBytes"], 314572800);
    EXPECT_EQ(disk["sufficient"], false);
    // The order matters: diskLow comes after the missing programs.
    EXPECT_EQ(report["issues"], OrderedJson({"codexMissing", "nodeMissing", "diskLow"}));

    // A file that does not exist yet is measured through its folder.
    OrderedJson beside = report_of(driver, (small / "installer.pkg").string());
    EXPECT_EQ(beside["disk"]["totalBytes"], 8 << 20);
}

TEST(EnvironmentReport, MirrorsAreTheThreeFixedSets) {
    OrderedJson mirrors = download_mirrors();
    ASSERT_EQ(mirrors.size(), 3u);
    const char* ids[] = {"tuna", "ustc", "official"};
    const char* regions[] = {"cn", "cn", "global"};
    // The sets are compared by position, so a change in their order fails the test too.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(mirrors[i]["id"], ids[i]);
        EXPECT_EQ(mirrors[i]["region"], regions[i]);
        for (const char* key :
             {"mactexUrl", "texliveInstallerUrl", "miktexUrl", "npmRegistry", "nodeDistUrl"})
            EXPECT_TRUE(mirrors[i][key].get<std::string>().starts_with("https://"));
    }
    EXPECT_EQ(mirrors[0]["label"], "清华大学 TUNA");
    // The second set links straight to the package file, while the official one below ends at a
    // folder.
    EXPECT_TRUE(mirrors[1]["mactexUrl"].get<std::string>().ends_with(
        "/CTAN/systems/mac/mactex/MacTeX.pkg"));
    EXPECT_TRUE(
        mirrors[2]["mactexUrl"].get<std::string>().ends_with("/tex-archive/systems/mac/mactex"));
    EXPECT_TRUE(mirrors[2]["nodeDistUrl"].get<std::string>().ends_with("/dist/"));
}

TEST(DiskCheck, RefusesOnlyAMeasuredShortfall) {
    TempDir dir;
    // The file does not exist, so its folder is measured instead.
    EXPECT_TRUE(check_disk_space(dir / "file.part", 0));
    EXPECT_TRUE(check_disk_space(dir / "file.part", 1));
    auto space = free_disk_bytes(dir / "missing-folder/file.part");
    EXPECT_FALSE(space); // two steps up is not taken
    space = free_disk_bytes(dir / "file.part");
    ASSERT_TRUE(space);
    // 1 << 60 bytes shifted down by 30 bits gives 1 << 30, the 1073741824 GB in the message. The
    // free space is cut down to whole units in the same way.
    auto refused = check_disk_space(dir / "file.part", std::uint64_t(1) << 60);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "not enough disk space: need 1073741824 GB, " +
                                   std::to_string(space->free >> 30) + " GB free at " +
                                   dir.path().string());
    // A bare relative name has an empty parent path, which leaves no folder to measure.
    EXPECT_FALSE(free_disk_bytes("relative-name-without-parent"));
}

} // namespace
} // namespace quillora

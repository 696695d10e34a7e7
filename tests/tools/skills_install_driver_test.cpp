// The installation of the scientific skills set through the driver: from a test server, over
// file systems that refuse the no-replace rename, from hostile archives, and stopped or killed.

#include "tests/core/skills/skills_fixture.hpp"
#include "tests/support/driver_session.hpp"
#include "tests/support/flagless_rename_mount.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/patience.hpp"
#include "tests/support/test_support.hpp"
#include "tests/tools/skills_driver_support.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <random>
#include <thread>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::answer;
using testing::driver;
using testing::log_lines;
using testing::output_lines;
using testing::ProxyFreeEnvironment;
using testing::quote;
using testing::request;
using testing::skills_archive;
using testing::TempDir;
using testing::write_text;

// Six tests drive the installation end to end: each serves archives from a loopback server, lists
// three of its addresses, separated by spaces, in QUILLORA_SKILLS_ARCHIVE_URLS, and sends the
// install command to a driver started on a temporary folder. The verdict comes from the driver's
// answer, its log lines and what is left on disk, where skills land in `home/.agents/skills` and
// `temp` must end up empty. The variable has to be set before the driver starts, since the driver
// takes it from the environment it inherits. The later tests stop or kill the driver at a chosen
// log line, then check that a fresh start settles what remains.
TEST(SkillsDriver, InstallsTheSetWithItsLogInOrder) {
    TempDir dir;
    ProxyFreeEnvironment environment;
    testing::LoopbackServer server;
    // The returned string holds the archive's bytes for the server; the same archive also lies on
    // disk as `v1.tar.gz`, which the comparison with the system's tar unpacks below.
    auto archive = skills_archive(dir / "repo", 3, "v1");
    server.server().Get("/archive", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(archive, "application/gzip");
    });
    // The first location answers 404, so the installation can succeed only by going on to the
    // second. The third repeats the second and must not be asked, which the exact log below shows.
    server.server().Get("/missing", [](const httplib::Request&, httplib::Response& response) {
        response.status = 404;
    });
    server.start();
    ::setenv("QUILLORA_SKILLS_ARCHIVE_URLS",
             (server.url("/missing") + " " + server.url("/archive") + " " + server.url("/archive"))
                 .c_str(),
             1);
    auto run = testing::run_driver(
        dir.path(), request(1, "install_scientific_skills_global", Json::object()) + "\n");
    auto reply = answer(run.lines, 1);
    auto root = dir / "home" / ".agents" / "skills";
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    EXPECT_EQ(reply["ok"],
              (Json{{"success", true},
                    {"skills_installed", 3},
                    {"target_dir", root.string()},
                    {"message", "Successfully installed 3 skills to " + root.string()}}));
    // Progress lines are dropped, so the comparison below does not depend on how many of them a
    // download produces; every other line must match in text and order.
    auto log = log_lines(run.lines);
    std::vector<std::string> steps;
    for (const auto& line : log)
        if (!line.starts_with("Download progress"))
            steps.push_back(line);
    // The attempt number counts rounds over the locations, not requests: after the 404 of the
    // first location, the second one is still announced as attempt 1/3.
    EXPECT_EQ(
        steps,
        (std::vector<std::string>{
            "Target directory: " + root.string(), "Checking directory permissions...",
            "Directory permissions OK", "Downloading skills...",
            "Using system proxy settings when available", "Download attempt 1/3 (GitHub archive)",
            "Downloading from GitHub archive...",
            "GitHub archive failed: Download failed with status: 404 Not Found",
            "Download attempt 1/3 (GitHub codeload)", "Downloading from GitHub codeload...",
            "Download complete", "Copying skills...", "Copied 3 skills", "Cleanup complete"}));
    // The log also goes to stderr with a "[skills] " prefix. The kill test below relies on this
    // copy to know when the copying begins.
    EXPECT_NE(run.stderr_text.find("[skills] Copied 3 skills\n"), std::string::npos);
    // The system's tar serves as an independent reference: `diff -r` prints nothing only if both
    // trees hold the same files with the same contents, so a missing, extra or altered file shows
    // up in the transcript.
    auto oracle = dir / "oracle";
    fs::create_directories(oracle);
    EXPECT_EQ(
        testing::shell_transcript("tar -xzf " + quote(dir / "v1.tar.gz") + " -C " + quote(oracle)),
        "");
    EXPECT_EQ(testing::shell_transcript(
                  "diff -r " +
                  quote(oracle / "scientific-agent-skills-main" / "scientific-skills") + " " +
                  quote(root)),
              "");
    EXPECT_TRUE(fs::is_empty(dir / "temp"));
}

// On a file system that refuses the no-replace rename (as the NFS client and 9p do; here a FUSE
// mount holding the home and temporary folders), the set installs, and installs again over
// itself: every skill is the new one, and nothing is left in the temporary folder.
TEST(SkillsDriver, InstallsWhereTheFileSystemRefusesTheNoReplaceFlag) {
    // The helper gives a reason when such a mount cannot be had on this machine, and the test is
    // then skipped with that reason instead of failing.
    if (auto why = testing::flagless_rename_mount_unavailable())
        GTEST_SKIP() << *why;
    TempDir dir;
    ProxyFreeEnvironment environment;
    // Only the driver's folders live on the mount; the archives are built beside it in `dir`,
    // outside the file system under test.
    auto mount = testing::FlaglessRenameMount::mount(dir / "backing", dir / "mount");
    ASSERT_TRUE(mount) << mount.error();
    testing::LoopbackServer server;
    std::string archive = skills_archive(dir / "v1", 3, "v1");
    // The handler reads `archive` by reference at each request, so assigning the v2 bytes in the
    // second round changes what the same address serves.
    server.server().Get("/archive", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(archive, "application/gzip");
    });
    server.start();
    ::setenv("QUILLORA_SKILLS_ARCHIVE_URLS",
             (server.url("/archive") + " " + server.url("/archive") + " " + server.url("/archive"))
                 .c_str(),
             1);
    auto root = mount->path() / "home" / ".agents" / "skills";
    // The first round installs into an empty home, the second over the three skills of the first,
    // so both placing a new folder and replacing an old one go through the refused rename.
    for (std::string version : {"v1", "v2"}) {
        SCOPED_TRACE(version);
        if (version == "v2")
            archive = skills_archive(dir / "v2", 3, "v2");
        auto run = testing::run_driver(
            mount->path(), request(1, "install_scientific_skills_global", Json::object()) + "\n");
        auto reply = answer(run.lines, 1);
        ASSERT_TRUE(reply.contains("ok")) << reply.dump() << run.stderr_text;
        EXPECT_EQ(reply["ok"]["skills_installed"], 3);
        // The text carries the version, "# Skill 2 v1" and then "# Skill 2 v2", so an old copy
        // left in place in the second round fails here although the count would still be 3.
        EXPECT_EQ(testing::read_text(root / "skill-002" / "SKILL.md"),
                  "# Skill 2 " + version + "\n");
        EXPECT_TRUE(fs::is_empty(mount->path() / "temp"));
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root))
            names.push_back(entry.path().filename().string());
        // Directory order is unspecified, hence the sort. Comparing the whole list also catches a
        // staging or set-aside folder left among the skills.
        std::ranges::sort(names);
        EXPECT_EQ(names, (std::vector<std::string>{"skill-000", "skill-001", "skill-002"}));
    }
}

// A sparse member pointing past its size and a file 25,000 folders deep are refused, each as a
// failed location; an honest sparse file installs. Nothing large is written, nothing outside,
// and the temporary folder is empty afterwards.
TEST(SkillsDriver, HostileArchivesAreRefusedAndLeaveNothingBehind) {
    TempDir dir;
    ProxyFreeEnvironment environment;
    testing::LoopbackServer server;
    auto archives = dir / "archives";
    // The archive script is given this folder's path, and the last check of the test reads the
    // file back to show that extraction did not change it.
    write_text(dir / "outside" / "sentinel.txt", "keep");
    EXPECT_EQ(testing::shell_transcript("python3 " +
                                        quote(fs::path(QUILLORA_SOURCE_DIR) / "tests" / "fixtures" /
                                              "skills" / "make_archive.py") +
                                        " " + quote(archives) + " " + quote(dir / "outside")),
              "");
    // The captured word picks the file: `/deep` serves `archives/deep.tar.gz`.
    server.server().Get(R"(/(\w+))", [&](const httplib::Request& request,
                                         httplib::Response& response) {
        response.set_content(testing::read_text(archives / (request.matches[1].str() + ".tar.gz")),
                             "application/gzip");
    });
    server.start();
    ::setenv("QUILLORA_SKILLS_ARCHIVE_URLS",
             (server.url("/sparse_past_size") + " " + server.url("/deep") + " " +
              server.url("/sparse_honest"))
                 .c_str(),
             1);
    // The two hostile locations come before the honest one, so a success with one skill means that
    // both were refused and that the third was still tried.
    auto run = testing::run_driver(
        dir.path(), request(1, "install_scientific_skills_global", Json::object()) + "\n");
    auto reply = answer(run.lines, 1);
    ASSERT_TRUE(reply.contains("ok")) << reply.dump();
    EXPECT_EQ(reply["ok"]["skills_installed"], 1);
    // Lines are cut at 140 characters because the deep entry's path would make its line enormous,
    // and the expected text is cut the same way. The sparse failure has 126 characters and is
    // compared whole.
    std::vector<std::string> failures;
    for (const auto& line : log_lines(run.lines))
        if (line.find(" failed: ") != std::string::npos)
            failures.push_back(line.substr(0, 140));
    std::string deep = "GitHub codeload failed: Failed to extract tarball: entry name too long "
                       "for the file system: scientific-agent-skills-main/d/d/d/d/d/d/d/d/d/d/";
    EXPECT_EQ(failures, (std::vector<std::string>{
                            "GitHub archive failed: Failed to extract tarball: "
                            "scientific-agent-skills-main/skills/x/evil.bin: data beyond the "
                            "entry's size",
                            deep.substr(0, 140)}));
    EXPECT_EQ(log_lines(run.lines).back(), "Cleanup complete");
    EXPECT_TRUE(fs::is_empty(dir / "temp"));
    auto root = dir / "home" / ".agents" / "skills";
    // The size is the file's logical length, 1,048,576 + 4,096 = 1,052,672 bytes, so the holes
    // must be kept as part of the file and not dropped.
    EXPECT_EQ(fs::file_size(root / "x" / "holes.bin"), (1u << 20) + 4096u);
    std::error_code error;
    // The walk covers the whole test folder, including the archives, the home and the temporary
    // folder, and reports trouble through `error` instead of throwing.
    for (auto it = fs::recursive_directory_iterator(dir.path(), error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (it->is_regular_file()) {
            // The limit is 4 MiB of logical length, so a huge sparse file would be caught even if
            // it took up hardly any disk blocks.
            EXPECT_LT(it->file_size(), 4u << 20) << it->path();
        }
    }
    EXPECT_EQ(testing::read_text(dir / "outside" / "sentinel.txt"), "keep");
}

TEST(SkillsDriver, TheShutdownLineEndsAStalledInstallation) {
    TempDir dir;
    ProxyFreeEnvironment environment;
    testing::LoopbackServer server;
    // Written by the test and read by a server thread, hence atomic.
    std::atomic<bool> release{false};
    server.server().Get("/stall", [&](const httplib::Request&, httplib::Response& response) {
        // The response promises 1,000 bytes and sends none, so the client stays waiting for the
        // body. The loop ends when the client disconnects or the test sets `release`; returning
        // false then aborts the response.
        response.set_content_provider(
            1000, "application/gzip", [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                while (!release && sink.is_writable())
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return false;
            });
    });
    server.start();
    ::setenv(
        "QUILLORA_SKILLS_ARCHIVE_URLS",
        (server.url("/stall") + " " + server.url("/stall") + " " + server.url("/stall")).c_str(),
        1);
    std::string line = request(1, "install_scientific_skills_global", Json::object());
    auto started = std::chrono::steady_clock::now();
    auto out_file = quote(dir / "out.jsonl");
    // The request and the shutdown line share one pipe. The subshell holds the second back until
    // the log in the output file says that the download has begun, so the stop meets a stalled
    // transfer and not an idle driver. `grep -s` tolerates an output file that does not exist yet,
    // and the single quotes around the request need it to hold none itself.
    EXPECT_EQ(testing::shell_transcript(
                  "(printf '%s\\n' '" + line + "'; until grep -qs 'Downloading from' " + out_file +
                  "; do sleep 0.05; done; printf '{\"shutdown\":true}\\n') | " +
                  driver(dir.path()) + " > " + out_file + " 2> /dev/null"),
              "");
    // Frees a handler that may still be waiting, so that the server can shut down.
    release = true;
    auto out = output_lines(dir / "out.jsonl");
    EXPECT_EQ(answer(out, 1)["error"], "Backend is shutting down");
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              testing::patient(std::chrono::seconds(15)));
    // A stopped installation logs no cleanup step, yet the temporary folder must still be empty.
    for (const auto& log : log_lines(out))
        EXPECT_FALSE(log.starts_with("Cleanup")) << log;
    EXPECT_TRUE(fs::is_empty(dir / "temp"));
}

// One skill beside a 5,000-file folder that the installation leaves in its temporary tree; the
// shutdown line comes once the skill is copied, while that tree is being removed. The driver
// exits within 5 seconds (a deadline, after which it is killed and the test fails), and the next
// start removes whatever was left.
TEST(SkillsDriver, ShutdownDuringTheRemovalOfALargeTreeLeavesItToTheNextStart) {
    TempDir dir;
    ProxyFreeEnvironment environment;
    testing::LoopbackServer server;
    auto archive_path = dir / "large.tar.gz";
    // An entry without data becomes a folder. The loops make 50 folders of 100 one-byte files,
    // 5,000 in all, under `data`, outside `skills`: they are extracted but not installed, and so
    // remain to be removed.
    write_text(dir / "large.py", R"(import io, sys, tarfile
tar = tarfile.open(sys.argv[1], 'w:gz')
def add(name, data=None):
    info = tarfile.TarInfo('scientific-agent-skills-main/' + name)
    if data is None:
        info.type = tarfile.DIRTYPE
        info.mode = 0o755
    else:
        info.size = len(data)
    tar.addfile(info, io.BytesIO(data or b''))
for folder in ('', 'skills', 'skills/big', 'data'):
    add(folder)
add('skills/big/SKILL.md', b'# Big\n')
for d in range(50):
    add('data/d%03d' % d)
    for f in range(100):
        add('data/d%03d/f%03d.txt' % (d, f), b'x')
tar.close()
)");
    ASSERT_EQ(
        testing::shell_transcript("python3 " + quote(dir / "large.py") + " " + quote(archive_path)),
        "");
    auto archive = testing::read_text(archive_path);
    server.server().Get("/large", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(archive, "application/gzip");
    });
    server.start();
    ::setenv(
        "QUILLORA_SKILLS_ARCHIVE_URLS",
        (server.url("/large") + " " + server.url("/large") + " " + server.url("/large")).c_str(),
        1);
    {
        testing::DriverSession driver(dir.path());
        int id = driver.send("install_scientific_skills_global");
        // "Copied 1 skills" is logged after the copy and before the cleanup, which places the
        // shutdown line in the removal. The 300 seconds are only a ceiling for a slow machine.
        auto copied = driver.wait_for(
            [](const Json& line) {
                return line.value("event", "") == "skills-install-log" &&
                       line["payload"] == "Copied 1 skills";
            },
            std::chrono::seconds(300));
        ASSERT_TRUE(copied) << driver.stderr_text();
        driver.send_line(R"({"shutdown":true})");
        driver.close_input();
        EXPECT_EQ(driver.wait_exit(testing::k_stop_bound), 0);
        // The installation answers once its skill is in; a machine too busy to let it answer
        // before the stop's deadline cuts it without an answer, and the next start settles.
        if (auto reply = driver.wait_for_answer(id, std::chrono::milliseconds(0))) {
            EXPECT_EQ((*reply)["ok"]["skills_installed"], 1) << reply->dump();
            EXPECT_TRUE(fs::exists(dir / "home" / ".agents" / "skills" / "big" / "SKILL.md"));
        }
    }
    // The next start sweeps it in the background; the end of its input would stop the sweep.
    testing::DriverSession next(dir.path());
    // Polls until the sweep has emptied the folder; the input is closed only afterwards.
    EXPECT_TRUE(
        testing::eventually([&] { return fs::is_empty(dir / "temp"); }, std::chrono::seconds(120)));
    next.close_input();
    EXPECT_EQ(next.wait_exit(), 0);
}

// Kills the driver twice at random moments of replacing 40 skills, then lets it run undisturbed.
// The second round starts from whatever the first left, so recovery from an interrupted state is
// exercised as well.
TEST(SkillsDriver, AKilledReplacementLeavesEverySkillWholeAndTheNextRunSucceeds) {
    TempDir dir;
    ProxyFreeEnvironment environment;
    testing::LoopbackServer server;
    auto old_archive = skills_archive(dir / "old", 40, "old");
    auto new_archive = skills_archive(dir / "new", 40, "new");
    auto root = dir / "home" / ".agents" / "skills";
    // The old copies, installed by hand, and a local skill the archive does not hold.
    fs::create_directories(root);
    // The trailing `/.` copies the contents of the folder, so the skills land directly in `root`
    // and not one level deeper.
    ASSERT_EQ(testing::shell_transcript("cp -a " + quote(dir / "old" / "scientific-skills") +
                                        "/. " + quote(root)),
              "");
    write_text(root / "local" / "SKILL.md", "# Local\n");
    server.server().Get("/new", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(new_archive, "application/gzip");
    });
    server.start();
    ::setenv("QUILLORA_SKILLS_ARCHIVE_URLS",
             (server.url("/new") + " " + server.url("/new") + " " + server.url("/new")).c_str(), 1);
    std::string line = request(1, "install_scientific_skills_global", Json::object());
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 2; ++round) {
        // Gives 0 to 39 ms, counted from the log line that announces the copying. The seed differs
        // on every run, so a failure message states the delay used.
        int delay_ms = int(random() % 40);
        // The pipeline runs in the background, and `$!` is the process of its last command, the
        // driver's side. The loop waits at most about 500 × 0.01 = 5 seconds for the log line; a
        // delay of 7 then becomes `sleep 0.007` before the SIGKILL, which leaves the driver no
        // chance to clean up.
        testing::shell_transcript("printf '%s\\n' '" + line + "' | " + driver(dir.path()) + " 2> " +
                                  quote(dir / "err.txt") + " > /dev/null & pid=$!; " +
                                  "for i in $(seq 500); do grep -q 'Copying skills' " +
                                  quote(dir / "err.txt") + " && break; sleep 0.01; done; sleep " +
                                  fmt::format("{:.3f}", delay_ms / 1000.0) +
                                  "; kill -9 $pid; wait $pid; true");
        // After a kill, a skill may be wholly old, wholly new, or absent with its old copy set
        // aside.
        for (int i = 0; i < 40; ++i) {
            auto name = fmt::format("skill-{:03}", i);
            auto skill = root / name;
            if (!fs::exists(skill)) {
                // Its old copy is set aside in the staging folder, for the next start to put back.
                bool has_backup = false;
                for (const auto& entry : fs::directory_iterator(root.parent_path()))
                    has_backup |=
                        entry.path().filename().string().starts_with(".skills-installing-") &&
                        fs::exists(entry.path() / "aside" / name / "SKILL.md");
                EXPECT_TRUE(has_backup) << name << " is gone without a backup";
                continue;
            }
            auto old_copy = dir / "old" / "scientific-skills" / name;
            auto new_copy = dir / "new" / "scientific-skills" / name;
            // A folder mixing old and new files, or lacking some, differs from both references and
            // so counts as broken.
            bool whole =
                testing::shell_transcript("diff -r " + quote(old_copy) + " " + quote(skill)) ==
                    "" ||
                testing::shell_transcript("diff -r " + quote(new_copy) + " " + quote(skill)) == "";
            EXPECT_TRUE(whole) << name << " after " << delay_ms << " ms";
        }
        // The archive does not hold this skill, so a replacement must leave it alone even when cut
        // short.
        EXPECT_EQ(testing::read_text(root / "local" / "SKILL.md"), "# Local\n");
    }
    // This run must cope with the remains of both kills. Afterwards an old copy is no longer
    // accepted: all 40 skills have to equal the new ones.
    auto run = testing::run_driver(dir.path(), line + "\n");
    ASSERT_TRUE(answer(run.lines, 1).contains("ok")) << answer(run.lines, 1).dump();
    for (int i = 0; i < 40; ++i) {
        auto name = fmt::format("skill-{:03}", i);
        EXPECT_EQ(testing::shell_transcript("diff -r " +
                                            quote(dir / "new" / "scientific-skills" / name) + " " +
                                            quote(root / name)),
                  "");
    }
}

} // namespace
} // namespace quillora

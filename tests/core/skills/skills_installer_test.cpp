#include "core/backend/lifecycle.hpp"
#include "core/skills/skills_installer.hpp"
#include "platform/fs/file_lock.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_text;

// Points the three archive locations at the loopback server and clears every proxy variable.
class ArchiveLocations {
  public:
    explicit ArchiveLocations(const std::string& urls) {
        for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                 "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"})
            ::unsetenv(name);
        ::setenv("QUILLORA_SKILLS_ARCHIVE_URLS", urls.c_str(), 1);
    }
    ~ArchiveLocations() { ::unsetenv("QUILLORA_SKILLS_ARCHIVE_URLS"); }
};

class SkillsInstallerTest : public ::testing::Test {
  protected:
    TempDir dir;
    testing::TestBackend test{dir.path()};
    fs::path root = dir / "home" / ".agents" / "skills";
    testing::LoopbackServer server;
    std::string archive;
    std::atomic<bool> release{false};

    void SetUp() override {
        auto repo = dir / "repo";
        write_text(repo / "scientific-skills" / "alpha" / "SKILL.md", "# Alpha\n");
        write_text(repo / "scientific-skills" / "beta" / "SKILL.md", "# Beta\n");
        write_text(repo / "scientific-skills" / "beta" / "notes" / "n.txt", "n");
        EXPECT_EQ(testing::shell_transcript(
                      "cd '" + repo.string() +
                      "' && git init -q && git add -A && git -c user.name=t -c user.email=t@t "
                      "commit -qm init && git archive --format=tar.gz "
                      "--prefix=scientific-agent-skills-main/ HEAD > ../repo.tar.gz"),
                  "");
        archive = testing::read_text(dir / "repo.tar.gz");
        auto& http = server.server();
        http.Get("/good", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(archive, "application/gzip");
        });
        http.Get("/missing", [](const httplib::Request&, httplib::Response& response) {
            response.status = 404;
        });
        http.Get("/moved", [](const httplib::Request&, httplib::Response& response) {
            response.set_redirect("/good");
        });
        http.Get("/junk", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("definitely not gzip", "application/gzip");
        });
        // 2.5 MiB without a Content-Length (the client reads at most 16 KiB at a time, so no piece
        // it reads crosses two MiB boundaries).
        http.Get("/chunked", [](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider(
                "application/octet-stream",
                [sent = std::size_t(0)](std::size_t, httplib::DataSink& sink) mutable {
                    std::string piece(256 * 1024, 'z');
                    if (sent >= 10) {
                        sink.done();
                        return true;
                    }
                    ++sent;
                    return sink.write(piece.data(), piece.size());
                });
        });
        // 3000 bytes in pieces of 3 %, then the last 1 %, paced by the test: a pair of pieces
        // (6 %) goes out only once the progress line of the pair before it has been logged, so
        // the client reads each pair alone, in one piece or in two, however busy the machine.
        http.Get("/pieces", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(
                3000, "application/octet-stream",
                [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    std::size_t index = offset / 90;
                    auto bound = std::chrono::steady_clock::now() + 60s;
                    while (index % 2 == 0 && !release && sink.is_writable() &&
                           lines_starting("Download progress").size() < index / 2 &&
                           std::chrono::steady_clock::now() < bound)
                        std::this_thread::sleep_for(1ms);
                    std::size_t size = offset + 90 <= 3000 ? 90 : 3000 - offset;
                    std::string piece(size, 'p');
                    return sink.write(piece.data(), piece.size());
                });
        });
        // Headers, then nothing until the test ends.
        http.Get("/stall", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider(
                1000, "application/octet-stream",
                [this](std::size_t, std::size_t, httplib::DataSink& sink) {
                    while (!release && sink.is_writable())
                        std::this_thread::sleep_for(10ms);
                    return false;
                });
        });
        // The archives of tests/fixtures/skills, once a test has made them.
        http.Get(R"(/fixture/(\w+))",
                 [this](const httplib::Request& request, httplib::Response& response) {
                     auto path = dir / "archives" / (request.matches[1].str() + ".tar.gz");
                     response.set_content(testing::read_text(path), "application/gzip");
                 });
        // A declared length past the 1 GiB limit.
        http.Get("/huge", [](const httplib::Request&, httplib::Response& response) {
            response.set_content_provider((std::size_t(1) << 30) + 1, "application/octet-stream",
                                          [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                              std::string piece(4096, 'h');
                                              return sink.write(piece.data(), piece.size());
                                          });
        });
        server.start();
    }
    void TearDown() override {
        release = true;
        set_install_step_hook(nullptr);
    }

    std::string urls(const std::string& a, const std::string& b, const std::string& c) {
        return server.url(a) + " " + server.url(b) + " " + server.url(c);
    }
    std::vector<std::string> lines() {
        std::vector<std::string> lines;
        for (const auto& event : test.sink->events())
            if (auto* log = std::get_if<events::SkillsLog>(&event))
                lines.push_back(log->line);
        return lines;
    }
    std::vector<std::string> lines_starting(const std::string& prefix) {
        std::vector<std::string> found;
        for (auto& line : lines())
            if (line.starts_with(prefix))
                found.push_back(line);
        return found;
    }
    bool temp_is_empty() { return fs::is_empty(dir / "temp"); }
    std::vector<fs::path> temp_entries() {
        std::vector<fs::path> entries;
        for (const auto& entry : fs::directory_iterator(dir / "temp"))
            entries.push_back(entry.path());
        return entries;
    }
    void make_fixture_archives() {
        EXPECT_EQ(testing::shell_transcript(
                      "python3 '" QUILLORA_SOURCE_DIR "/tests/fixtures/skills/make_archive.py' '" +
                      (dir / "archives").string() + "' '" + (dir / "outside").string() + "'"),
                  "");
    }
    Result<SkillsInstallResult> install(InstallLimits limits = {}) {
        return install_scientific_skills_impl(test.backend, test.sink, limits);
    }
};

TEST_F(SkillsInstallerTest, InstallsFromTheFirstLocation) {
    ArchiveLocations locations(urls("/good", "/missing", "/missing"));
    auto result = install();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(
        skills_install_result_json(*result).dump(),
        nlohmann::ordered_json({{"success", true},
                                {"skills_installed", 2},
                                {"target_dir", root.string()},
                                {"message", "Successfully installed 2 skills to " + root.string()}})
            .dump());
    auto log = lines();
    std::vector<std::string> without_progress;
    for (const auto& line : log)
        if (!line.starts_with("Download progress"))
            without_progress.push_back(line);
    EXPECT_EQ(without_progress, (std::vector<std::string>{
                                    "Target directory: " + root.string(),
                                    "Checking directory permissions...",
                                    "Directory permissions OK",
                                    "Downloading skills...",
                                    "Using system proxy settings when available",
                                    "Download attempt 1/3 (GitHub archive)",
                                    "Downloading from GitHub archive...",
                                    "Download complete",
                                    "Copying skills...",
                                    "Copied 2 skills",
                                    "Cleanup complete",
                                }));
    EXPECT_EQ(lines_starting("Download progress").back(), "Download progress 100%");
    EXPECT_TRUE(temp_is_empty());
    EXPECT_EQ(testing::shell_transcript("diff -r '" +
                                        (dir / "repo" / "scientific-skills" / "beta").string() +
                                        "' '" + (root / "beta").string() + "'"),
              "");
}

TEST_F(SkillsInstallerTest, MovesOnToTheNextLocationWithoutWaiting) {
    ArchiveLocations locations(urls("/missing", "/junk", "/moved"));
    auto result = install();
    ASSERT_TRUE(result) << result.error();
    auto failed = lines_starting("GitHub");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[0], "GitHub archive failed: Download failed with status: 404 Not Found");
    EXPECT_TRUE(failed[1].starts_with("GitHub codeload failed: Failed to extract tarball: "))
        << failed[1];
    EXPECT_EQ(lines_starting("Download attempt"),
              (std::vector<std::string>{"Download attempt 1/3 (GitHub archive)",
                                        "Download attempt 1/3 (GitHub codeload)",
                                        "Download attempt 1/3 (legacy GitHub archive)"}));
    EXPECT_TRUE(lines_starting("Retrying").empty());
}

TEST_F(SkillsInstallerTest, ReportsProgressByPercentOrByMebibyte) {
    ArchiveLocations locations(urls("/chunked", "/pieces", "/good"));
    ASSERT_TRUE(install());
    EXPECT_EQ(lines_starting("Downloaded "),
              (std::vector<std::string>{"Downloaded 1 MiB", "Downloaded 2 MiB"}));
    std::vector<std::string> expected;
    for (int percent = 6; percent <= 96; percent += 6)
        expected.push_back("Download progress " + std::to_string(percent) + "%");
    expected.push_back("Download progress 100%");
    auto progress = lines_starting("Download progress");
    // The last location's archive adds its own lines after those of the pieces.
    ASSERT_GE(progress.size(), expected.size());
    progress.resize(expected.size());
    EXPECT_EQ(progress, expected);
}

TEST_F(SkillsInstallerTest, GivesUpAfterThreeAttemptsWithTheLastError) {
    ArchiveLocations locations(urls("/missing", "/missing", "/huge"));
    auto started = std::chrono::steady_clock::now();
    auto result = install();
    auto waited = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result);
    auto last =
        "legacy GitHub archive failed: Failed to read download bytes: body larger than 1 GiB";
    EXPECT_EQ(result.error(),
              std::string("Failed to download skills after 3 attempts. Last error: ") + last);
    EXPECT_EQ(lines_starting("Download attempt").size(), 9u);
    EXPECT_EQ(lines_starting("Retrying"),
              (std::vector<std::string>{"Retrying in 2 seconds...", "Retrying in 4 seconds..."}));
    EXPECT_EQ(lines_starting("GitHub archive failed").size(), 3u);
    EXPECT_EQ(lines_starting("legacy GitHub archive failed").size(), 3u);
    auto log = lines();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[log.size() - 2], "Download failed: " + result.error());
    EXPECT_EQ(log.back(), "Cleanup complete");
    EXPECT_GE(waited, 6s);
    EXPECT_TRUE(temp_is_empty());
}

TEST_F(SkillsInstallerTest, StopsAtShutdownWithoutCleanupLine) {
    ArchiveLocations locations(urls("/stall", "/good", "/good"));
    write_text(root / "kept" / "SKILL.md", "# Kept\n");
    std::thread stopper([this] {
        while (lines_starting("Downloading from").empty())
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(100ms);
        shutdown_backend(test.backend);
    });
    auto result = install();
    stopper.join();
    EXPECT_EQ(testing::error_text(result), "Backend is shutting down");
    EXPECT_TRUE(lines_starting("Cleanup").empty());
    EXPECT_TRUE(lines_starting("Skills installation timed out").empty());
    EXPECT_TRUE(temp_is_empty());
    EXPECT_TRUE(fs::exists(root / "kept" / "SKILL.md"));
    EXPECT_FALSE(fs::exists(root / "alpha"));
}

TEST_F(SkillsInstallerTest, TimesOutAtAWaitingPoint) {
    ArchiveLocations locations(urls("/stall", "/good", "/good"));
    auto result = install({.whole = 500ms});
    const char* message =
        "Skills installation timed out after 420 seconds. Check your network or try again later.";
    EXPECT_EQ(testing::error_text(result), message);
    EXPECT_EQ(lines().back(), message);
    EXPECT_TRUE(lines_starting("Cleanup").empty());
    EXPECT_TRUE(temp_is_empty());
}

TEST_F(SkillsInstallerTest, StopsWhenTheSkillsRootCannotBeCreated) {
    ArchiveLocations locations(urls("/good", "/good", "/good"));
    write_text(dir / "home" / ".agents", "a file where the folder should be");
    auto result = install();
    auto expected = "Cannot create " + root.string() + ". Check its permissions.";
    EXPECT_EQ(testing::error_text(result), expected);
    EXPECT_EQ(lines(), (std::vector<std::string>{"Target directory: " + root.string(),
                                                 "Checking directory permissions...",
                                                 "Permission error: " + expected}));
    EXPECT_TRUE(temp_is_empty());
}

TEST_F(SkillsInstallerTest, SparseAndDeepArchivesAreRefusedAndLeaveNothingBehind) {
    make_fixture_archives();
    write_text(dir / "outside" / "sentinel.txt", "keep");
    ArchiveLocations locations(
        urls("/fixture/sparse_past_size", "/fixture/deep", "/fixture/sparse_honest"));
    auto result = install();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(lines_starting("GitHub archive failed: "),
              (std::vector<std::string>{"GitHub archive failed: Failed to extract tarball: "
                                        "scientific-agent-skills-main/skills/x/evil.bin: data "
                                        "beyond the entry's size"}));
    auto deep = lines_starting("GitHub codeload failed: ");
    ASSERT_EQ(deep.size(), 1u);
    EXPECT_TRUE(deep[0].starts_with("GitHub codeload failed: Failed to extract tarball: entry "
                                    "name too long for the file system: "))
        << deep[0];
    EXPECT_EQ(lines().back(), "Cleanup complete");
    EXPECT_TRUE(temp_is_empty());
    EXPECT_EQ(fs::file_size(root / "x" / "holes.bin"), (1u << 20) + 4096u);
    EXPECT_EQ(testing::read_text(dir / "outside" / "sentinel.txt"), "keep");
}

TEST_F(SkillsInstallerTest, AnAbandonedTemporaryFolderIsRemovedAtTheNextStart) {
    auto temp = dir / "temp";
    // Left by an installation whose clean-up failed: a chain longer than a path can name.
    auto abandoned = temp / "scientific-agent-skills-1700000000000";
    fs::create_directories(abandoned);
    EXPECT_EQ(testing::shell_transcript(
                  "python3 -c \"import os, sys\n"
                  "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                  "for _ in range(30):\n"
                  "    os.mkdir('d' * 200, dir_fd=fd)\n"
                  "    inner = os.open('d' * 200, os.O_RDONLY, dir_fd=fd)\n"
                  "    os.close(fd)\n"
                  "    fd = inner\n"
                  "os.close(os.open('f.txt', os.O_WRONLY | os.O_CREAT, dir_fd=fd))\n\" '" +
                  abandoned.string() + "'"),
              "");
    auto twin = temp / "scientific-agent-skills-1700000000000-0b0e3e52-43a4-4a4c-9f0e-5d2b1c8a7f61";
    write_text(twin / "repo" / "x", "left");
    // Held by an installation that still runs.
    auto running = temp / "scientific-agent-skills-1700000000001";
    write_text(running / "repo-raw" / "x", "in use");
    auto held = FileLock::try_acquire(running);
    ASSERT_TRUE(held && *held);
    // Other names are not the installer's.
    write_text(temp / "scientific-agent-skills-notes" / "x", "keep");
    write_text(temp / "scientific-agent-skills-12a" / "x", "keep");
    write_text(temp / "scientific-agent-skills-1700000000002", "a file");

    testing::TestBackend restarted{dir.path()};
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_FALSE(fs::exists(twin));
    EXPECT_EQ(testing::read_text(running / "repo-raw" / "x"), "in use");
    EXPECT_TRUE(fs::exists(temp / "scientific-agent-skills-notes" / "x"));
    EXPECT_TRUE(fs::exists(temp / "scientific-agent-skills-12a" / "x"));
    EXPECT_TRUE(fs::is_regular_file(temp / "scientific-agent-skills-1700000000002"));
}

// Another instance starts (and sweeps the temporary folder) at the moments the install
// temporary folder appears: before and after it takes the name that the sweep removes. The
// running installation's folder survives both sweeps; an abandoned one beside it does not.
TEST_F(SkillsInstallerTest, AnotherInstancesStartUpLeavesTheRunningInstallationsFolderAlone) {
    ArchiveLocations locations(urls("/good", "/missing", "/missing"));
    std::vector<InstallStep> swept_at;
    set_install_step_hook([&](InstallStep step) {
        if (step != InstallStep::TempFolderLocked && step != InstallStep::TempFolderNamed)
            return;
        auto abandoned = dir / "temp" / "scientific-agent-skills-1700000000000";
        write_text(abandoned / "repo" / "x", "left");
        auto running = temp_entries();
        ASSERT_EQ(running.size(), 2u);
        std::erase(running, abandoned);
        ASSERT_EQ(running.size(), 1u);
        testing::TestBackend other{dir.path()};
        EXPECT_FALSE(fs::exists(abandoned));
        EXPECT_EQ(temp_entries(), running);
        swept_at.push_back(step);
    });
    auto result = install();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(swept_at, (std::vector<InstallStep>{InstallStep::TempFolderLocked,
                                                  InstallStep::TempFolderNamed}));
    EXPECT_EQ(result->skills_installed, 2u);
    EXPECT_EQ(lines().back(), "Cleanup complete");
    EXPECT_TRUE(temp_is_empty());
}

// Shutdown comes while the clean-up removes the install temporary tree: the removal stops before
// the next entry and the installation ends with its outcome; the tree, whole, is the next
// start's to remove.
TEST_F(SkillsInstallerTest, ShutdownLeavesTheTemporaryTreeToTheNextStart) {
    ArchiveLocations locations(urls("/good", "/missing", "/missing"));
    int asked_after_shutdown = 0;
    bool shut_down = false;
    set_install_step_hook([&](InstallStep step) {
        if (step != InstallStep::RemovingEntry || lines_starting("Copied").empty())
            return;
        if (shut_down) {
            ++asked_after_shutdown;
            return;
        }
        shutdown_backend(test.backend);
        shut_down = true;
    });
    auto result = install();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->skills_installed, 2u);
    EXPECT_TRUE(shut_down);
    EXPECT_LE(asked_after_shutdown, 1); // the guard's own removal stops at once too
    EXPECT_EQ(lines().back(), "Copied 2 skills");
    auto left = temp_entries();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(testing::shell_transcript("diff -r '" +
                                        (dir / "repo" / "scientific-skills").string() + "' '" +
                                        (left[0] / "repo" / "scientific-skills").string() + "'"),
              "");
    testing::TestBackend restarted{dir.path()};
    EXPECT_TRUE(temp_is_empty());
}

// The sweep at start-up also takes the hidden folders of installations killed before their folder
// took its name, unless an installation holds them; names that only look alike stay.
TEST_F(SkillsInstallerTest, TheSweepTakesUnlockedHiddenTemporariesAndLeavesLockedOnes) {
    auto temp = dir / "temp";
    auto killed = temp / ".scientific-agent-skills-0b0e3e52-43a4-4a4c-9f0e-5d2b1c8a7f61";
    write_text(killed / "repo-raw" / "x", "left");
    auto empty = temp / ".scientific-agent-skills-1c9d4a1e-7b2f-4e2a-8f3b-2a6c0d9e4b71";
    fs::create_directories(empty);
    auto held_name = temp / ".scientific-agent-skills-2d8e5b2f-8c3a-4f3b-9a4c-3b7d1e0f5c82";
    write_text(held_name / "repo" / "x", "in use");
    auto held = FileLock::try_acquire(held_name);
    ASSERT_TRUE(held && *held);
    struct Kept {
        std::string name;
        bool folder;
    };
    const std::vector<Kept> kept = {
        {".scientific-agent-skills-notes", true},
        {".scientific-agent-skills-0b0e3e52-43a4-4a4c-9f0e", true},
        {".scientific-agent-skills-3e9f6c3a-9d4b-4a4c-8b5d-4c8e2f1a6d93", false},
        {"scientific-agent-skills-0b0e3e52-43a4-4a4c-9f0e-5d2b1c8a7f61", true},
        {".other-0b0e3e52-43a4-4a4c-9f0e-5d2b1c8a7f61", true}};
    for (const auto& [name, folder] : kept)
        write_text(folder ? temp / name / "x" : temp / name, "keep");

    remove_abandoned_install_folders(temp);
    EXPECT_FALSE(fs::exists(killed));
    EXPECT_FALSE(fs::exists(empty));
    EXPECT_EQ(testing::read_text(held_name / "repo" / "x"), "in use");
    for (const auto& [name, folder] : kept)
        EXPECT_TRUE(fs::exists(folder ? temp / name / "x" : temp / name)) << name;
}

// Another instance's start-up sweeps the temporary folder between the making of the hidden
// folder and its locking, and takes it: the installation makes another one and goes on.
TEST_F(SkillsInstallerTest, AHiddenFolderSweptBeforeItIsLockedIsMadeAgain) {
    ArchiveLocations locations(urls("/good", "/missing", "/missing"));
    int made = 0;
    set_install_step_hook([&](InstallStep step) {
        if (step != InstallStep::TempFolderMade || ++made > 1)
            return;
        ASSERT_EQ(temp_entries().size(), 1u);
        remove_abandoned_install_folders(dir / "temp");
        EXPECT_TRUE(temp_is_empty());
    });
    auto result = install();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(made, 2);
    EXPECT_EQ(result->skills_installed, 2u);
    EXPECT_TRUE(temp_is_empty());
}

// The sweep runs in the background of a new backend. Paused at its first entry, it hears the
// shutdown when it goes on: it stops there, the shutdown ends without waiting for the rest, and
// the next start removes what is left.
TEST_F(SkillsInstallerTest, TheStartUpSweepStopsAtShutdownAndTheNextStartEndsIt) {
    ::alarm(120);
    auto temp = dir / "temp";
    for (const char* name :
         {"scientific-agent-skills-1700000000000", "scientific-agent-skills-1700000000001"})
        for (int i = 0; i < 20; ++i)
            write_text(temp / name / "repo" / ("f" + std::to_string(i)), "left");
    std::mutex mutex;
    std::condition_variable changed;
    bool paused = false, go_on = false;
    int asked = 0;
    set_install_step_hook([&](InstallStep step) {
        if (step != InstallStep::Sweeping)
            return;
        std::unique_lock lock(mutex);
        if (++asked > 1)
            return;
        paused = true;
        changed.notify_all();
        changed.wait(lock, [&] { return go_on; });
    });
    auto backend =
        create_backend({dir / "data", dir / "home", temp}, test.sink, test.backend->host);
    ASSERT_TRUE(backend) << backend.error();
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return paused; });
    }
    auto signal = backend->subscribe_shutdown();
    std::thread shutdown([&] { shutdown_backend(*backend); });
    signal.wait_for_change();
    {
        std::lock_guard lock(mutex);
        go_on = true;
    }
    changed.notify_all();
    shutdown.join();
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(temp_entries().size(), 2u);
    set_install_step_hook(nullptr);
    testing::TestBackend restarted{dir.path()};
    EXPECT_TRUE(temp_is_empty());
    ::alarm(0);
}

} // namespace
} // namespace quillora

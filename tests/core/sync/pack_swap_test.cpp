// Packing for the web service while another program swaps parts of the project for links or
// renames its folders back and forth: no zip ever holds bytes from outside the project, nothing
// is written outside it, and every zip of an ok answer holds exactly a state that existed.
#include "core/sync/project_create.hpp"
#include "core/sync/project_upload.hpp"
#include "core/sync/sync_hooks.hpp"
#include "core/sync/sync_link.hpp"
#include "core/sync/zip_pack.hpp"
#include "tests/core/sync/sync_fixture.hpp"
#include "tests/core/sync/sync_paths.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include <unistd.h>

namespace quillora::sync {
namespace {

namespace fs = std::filesystem;
using testing::FakeSyncServer;
using testing::TempDir;
using testing::write_text;

using Entries = std::set<std::pair<std::string, std::string>>; // (name, content)

// The entries of each zip with their contents (text), read by Python's zipfile in one run.
std::vector<Entries> zips_entries(const std::vector<fs::path>& zips) {
    const char* script = "import json, sys, zipfile\n"
                         "print(json.dumps([[[n, z.read(n).decode()] for n in z.namelist()]\n"
                         "                  for z in map(zipfile.ZipFile, sys.argv[1:])]))\n";
    std::vector<std::string> command{"/usr/bin/python3", "-c", script};
    for (const auto& zip : zips)
        command.push_back(zip.string());
    auto listed = Json::parse(testing::run_tool(command));
    std::vector<Entries> all;
    for (const auto& zip : listed) {
        Entries entries;
        for (const auto& entry : zip)
            entries.emplace(entry[0].get<std::string>(), entry[1].get<std::string>());
        all.push_back(std::move(entries));
    }
    return all;
}

Entries zip_entries(const fs::path& zip) {
    return zips_entries({zip}).at(0);
}

const Entries k_whole = {
    {"a/one.tex", "one"}, {"a/two.tex", "two"}, {"b.tex", "b"}, {"main.tex", "main"}};

enum class Swapped { Folder, ProjectFolder, ListedFile };
enum class Command { Create, Upload };

struct SwapCase {
    Command command;
    Swapped swapped;
    const char* step;
};

class PackSwap : public ::testing::Test {
  protected:
    TempDir dir;
    FakeSyncServer server{dir / "server"};
    const std::string id = "s" + std::to_string(::getpid());
    fs::path project;
    fs::path outside;
    fs::path away; // where the swapped-out part went

    void SetUp() override {
        write_text(dir / "seed/main.tex", "seed");
        testing::zip_folder(dir / "seed", dir / "seed.zip");
    }

    void make(const std::string& name) {
        project = dir / name;
        outside = dir / (name + "-outside");
        away = dir / (name + "-away");
        write_text(project / "main.tex", "main");
        write_text(project / "a/one.tex", "one");
        write_text(project / "a/two.tex", "two");
        write_text(project / "b.tex", "b");
        for (const char* file : {"main.tex", "one.tex", "two.tex", "b.tex", "a/one.tex"})
            write_text(outside / file, std::string("OUTSIDE ") + file);
    }

    void swap(Swapped swapped) {
        switch (swapped) {
        case Swapped::Folder:
            fs::rename(project / "a", away);
            fs::create_symlink(outside, project / "a");
            break;
        case Swapped::ProjectFolder:
            fs::rename(project, away);
            fs::create_symlink(outside, project);
            break;
        case Swapped::ListedFile:
            fs::rename(project / "b.tex", away);
            fs::create_symlink(outside / "b.tex", project / "b.tex");
            break;
        }
    }

    // Every state the project was in: before the swap, and after it (what the swap left).
    std::vector<Entries> states(Swapped swapped) const {
        switch (swapped) {
        case Swapped::Folder:
            return {k_whole, {{"b.tex", "b"}, {"main.tex", "main"}}};
        case Swapped::ProjectFolder:
            return {k_whole};
        case Swapped::ListedFile:
            return {k_whole, {{"a/one.tex", "one"}, {"a/two.tex", "two"}, {"main.tex", "main"}}};
        }
        return {};
    }
};

TEST_F(PackSwap, OutsideBytesNeverReachTheServerAndNothingOutsideIsWritten) {
    std::vector<SwapCase> cases;
    for (Command command : {Command::Create, Command::Upload})
        for (Swapped swapped : {Swapped::Folder, Swapped::ProjectFolder, Swapped::ListedFile})
            for (const char* step :
                 {"pack-listed", "pack-walked", "pack-piece", "pack-file", "pack-done"})
                cases.push_back(SwapCase{command, swapped, step});
    int number = 0;
    for (const auto& test : cases) {
        const std::string name = "p" + std::to_string(number++);
        SCOPED_TRACE(name + " " + test.step + " swapped " +
                     std::to_string(static_cast<int>(test.swapped)) + " command " +
                     std::to_string(static_cast<int>(test.command)));
        make(name);
        const auto outside_before = testing::tree_files(outside);
        const std::string upload_id = id + "-" + name;
        server.add_project(upload_id, "Upload me", 100, dir / "seed.zip");
        bool done = false;
        set_sync_step_hook([&](std::string_view step) {
            if (step == test.step && !done) {
                done = true;
                swap(test.swapped);
            }
        });
        std::optional<std::string> zip_id;
        std::string failure;
        fs::path linked = test.swapped == Swapped::ProjectFolder ? away : project;
        if (test.command == Command::Create) {
            auto created =
                create_project(server.url(), "test-key", name, project.string(), nullptr);
            if (created)
                zip_id = created->project_id;
            else
                failure = created.error().message;
        } else {
            auto uploaded =
                upload_project(server.url(), "test-key", upload_id, 100, project.string(), nullptr);
            if (uploaded)
                zip_id = upload_id;
            else
                failure = uploaded.error().message;
        }
        set_sync_step_hook({});
        EXPECT_TRUE(done);
        EXPECT_EQ(testing::tree_files(outside), outside_before);
        EXPECT_FALSE(fs::exists(fs::symlink_status(outside / k_link_file_name)));
        if (!zip_id) {
            // Only a project folder swapped before the packing ended may fail it, by its path.
            EXPECT_EQ(test.swapped, Swapped::ProjectFolder) << failure;
            EXPECT_EQ(failure, "failed to read folder " + project.string() +
                                   ": folder moved or replaced while it was packed");
            continue;
        }
        auto entries = zip_entries(server.zip_of(*zip_id));
        auto allowed = states(test.swapped);
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), entries), allowed.end());
        for (const auto& [entry, content] : entries)
            EXPECT_EQ(content.find("OUTSIDE"), std::string::npos) << entry;
        // The link went into the project folder that was packed, wherever it is now.
        auto link = read_sync_metadata(linked);
        ASSERT_TRUE(link);
        EXPECT_EQ(link->project_id, *zip_id);
    }
}

// Folders renamed back and forth while the project is packed, at one step of the packing for a
// while (a row per step, each a test of its own): the packing reads again, and every zip it
// answers with holds exactly the project as it was at one moment (its folder under one of its
// two names, all of its files).
class PackChurn : public ::testing::TestWithParam<const char*> {};

TEST_P(PackChurn, EveryZipAnsweredHoldsAStateThatExisted) {
    const char* churned = GetParam();
    TempDir dir;
    auto root = dir / "project";
    write_text(root / "main.tex", "main");
    for (int i = 0; i < 3; ++i) {
        write_text(root / "c" / ("f" + std::to_string(i) + ".tex"), "c" + std::to_string(i));
        write_text(root / "d/e" / ("g" + std::to_string(i) + ".tex"), "g" + std::to_string(i));
    }
    auto state_with = [](const std::string& folder) {
        Entries entries{{"main.tex", "main"}};
        for (int i = 0; i < 3; ++i) {
            entries.emplace(folder + "/f" + std::to_string(i) + ".tex", "c" + std::to_string(i));
            entries.emplace("d/e/g" + std::to_string(i) + ".tex", "g" + std::to_string(i));
        }
        return entries;
    };
    const std::vector<Entries> states = {state_with("c"), state_with("c2")};
    // The zips answered, with the count each answer gave, read together at the end.
    struct Answered {
        int renames;
        fs::path zip;
        std::uint32_t count;
    };
    std::vector<Answered> answered;
    int refused = 0;
    for (int renames = 1; renames <= 24; ++renames) {
        SCOPED_TRACE(std::string(churned) + " " + std::to_string(renames));
        int left = renames;
        set_sync_step_hook([&](std::string_view step) {
            if (step != churned || left == 0)
                return;
            --left;
            // The folder c and, beside it, the folder e one level down move.
            if (fs::exists(root / "c"))
                fs::rename(root / "c", root / "c2");
            else
                fs::rename(root / "c2", root / "c");
            fs::rename(root / "d/e", root / "d/e-moving");
            fs::rename(root / "d/e-moving", root / "d/e");
        });
        auto zip = dir / (std::string(churned) + std::to_string(renames) + ".zip");
        auto packed = zip_project_folder(nullptr, root, zip);
        set_sync_step_hook({});
        if (!packed) {
            ++refused;
            EXPECT_TRUE(
                packed.error().message.starts_with("failed to read folder " + root.string()))
                << packed.error().message;
            EXPECT_TRUE(
                packed.error().message.ends_with(": folder moved or changed while it was packed"))
                << packed.error().message;
            continue;
        }
        answered.push_back({renames, zip, *packed});
    }
    std::vector<fs::path> zips;
    for (const auto& one : answered)
        zips.push_back(one.zip);
    auto entries = zips.empty() ? std::vector<Entries>{} : zips_entries(zips);
    ASSERT_EQ(entries.size(), answered.size());
    for (std::size_t i = 0; i < answered.size(); ++i) {
        SCOPED_TRACE(std::string(churned) + " " + std::to_string(answered[i].renames));
        EXPECT_EQ(answered[i].count, entries[i].size());
        EXPECT_NE(std::find(states.begin(), states.end(), entries[i]), states.end());
    }
    // Both outcomes were met: churn that ends early is read again, churn that goes on is refused.
    EXPECT_GT(answered.size(), 0u);
    EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, PackChurn,
                         ::testing::Values("pack-listed", "pack-walked", "pack-file", "pack-piece"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // "pack-listed" -> "pack_listed"
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
} // namespace quillora::sync

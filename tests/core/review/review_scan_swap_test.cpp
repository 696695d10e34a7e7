// The review's and the visual review's scans of a project read the folder their command opened:
// the project folder swapped for a link or for another folder after the command opened it, or a
// sub-folder swapped for a link and back while it is scanned, never brings another folder's bytes
// into the stored review, the history's first files or the visual review's comparison.
#include "core/projects/registry.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/review/pending_review.hpp"
#include "core/review/review_commands.hpp"
#include "core/review/review_store.hpp"
#include "core/review/turn_review.hpp"
#include "core/visual/artifact_store.hpp"
#include "core/visual/visual_operations.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "tests/core/review/review_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::ReviewLevel;

constexpr std::string_view k_outside_mark = "OUTSIDE";

enum class Swap { RootForLink, RootForFolder, SubFolderFlipping };

const char* name_of(Swap swap) {
    switch (swap) {
    case Swap::RootForLink:
        return "the project folder swapped for a link";
    case Swap::RootForFolder:
        return "the project folder swapped for another folder";
    case Swap::SubFolderFlipping:
        return "a sub-folder swapped for a link and back";
    }
    return "";
}

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Whether any file below `folder` holds the outside folders' mark.
bool holds_outside_bytes(const fs::path& folder) {
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_symlink() || !entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find(k_outside_mark) != std::string::npos)
            return true;
    }
    return false;
}

// A registered project (main.tex, sub/a.tex) beside an outside folder and another folder that
// hold files of the same names with the outside mark in them. The swap is made from the scan's
// entry hook on the command's own thread (the first entry for the project folder; the entry
// "sub" and the one after it for the sub-folder), so that it lands after the command opened the
// project.
class Scene {
  public:
    explicit Scene(Swap swap) : m_swap(swap) {
        testing::write_text(root / "main.tex", "inside main\n");
        testing::write_text(root / "sub/a.tex", "inside a\n");
        for (const auto& folder : {outside, other}) {
            testing::write_text(folder / "main.tex", "OUTSIDE main\n");
            testing::write_text(folder / "sub/a.tex", "OUTSIDE a\n");
        }
        auto project = register_project(test.backend, root);
        EXPECT_TRUE(project) << project.error();
        if (project)
            id = project->id;
        outside_before = testing::tree_snapshot(outside);
        other_before = testing::tree_snapshot(other);
    }
    ~Scene() { set_scan_entry_hook({}); }
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    fs::path data() const { return temp / "backend" / "data"; }

    // Runs `command` with the swap armed, then puts everything back. No background task is
    // started from this thread meanwhile (the visual report a review's change starts): what a
    // later command finds at the swapped path is not this command's read. A command that runs
    // its work on a pool thread may start one there; it is waited for before the hook goes.
    template <class Command> auto run(Command command) {
        WithoutRuntime no_background;
        auto thread = std::this_thread::get_id();
        set_scan_entry_hook([this, thread](const fs::path& path) {
            if (std::this_thread::get_id() == thread)
                on_entry(path);
        });
        auto answer = command();
        undo();
        join_background_tasks();
        set_scan_entry_hook({});
        return answer;
    }

    void expect_outside_unchanged() const {
        EXPECT_EQ(testing::tree_snapshot(outside), outside_before);
        EXPECT_EQ(testing::tree_snapshot(other), other_before);
        EXPECT_TRUE(m_swapped_once) << "the swap was made while the scan ran";
    }

    testing::TempDir temp;
    testing::TestBackend test{temp / "backend"};
    fs::path root = temp / "project";
    fs::path outside = temp / "outside";
    fs::path other = temp / "other";
    std::string id;
    std::map<std::string, std::string> outside_before;
    std::map<std::string, std::string> other_before;
    std::function<void()> on_swap; // also run when the swap is made, when set

    // Makes the swap at the entry `path` of a scan (any path for the project folder's swaps).
    void on_entry(const fs::path& path) {
        std::lock_guard lock(m_mutex);
        if (m_swap == Swap::SubFolderFlipping) {
            if (m_sub_swapped) {
                put_sub_back();
            } else if (!m_swapped_once && path.filename() == "sub" &&
                       path.parent_path().filename() == root.filename()) {
                testing::swap_for_link(root / "sub", temp / "sub-moved", outside / "sub");
                m_sub_swapped = m_swapped_once = true;
                if (on_swap)
                    on_swap();
            }
            return;
        }
        if (m_swapped_once)
            return;
        m_swapped_once = m_root_swapped = true;
        if (on_swap)
            on_swap();
        if (m_swap == Swap::RootForLink) {
            testing::swap_for_link(root, temp / "project-moved", outside);
            return;
        }
        fs::rename(root, temp / "project-moved");
        fs::rename(other, root);
    }

  private:
    void join_background_tasks() {
        std::vector<Task<void>> started;
        {
            auto tasks = test.backend->agent.background_tasks.lock_ignoring_poison();
            started = std::exchange(*tasks, {});
        }
        for (auto& task : started)
            (void)task.join();
    }
    void put_sub_back() {
        fs::remove(root / "sub");
        fs::rename(temp / "sub-moved", root / "sub");
        m_sub_swapped = false;
    }
    void undo() {
        std::lock_guard lock(m_mutex);
        if (m_sub_swapped)
            put_sub_back();
        if (!m_root_swapped)
            return;
        if (m_swap == Swap::RootForLink)
            fs::remove(root);
        else
            fs::rename(root, other);
        fs::rename(temp / "project-moved", root);
        m_root_swapped = false;
    }
    Swap m_swap;
    std::mutex m_mutex;
    bool m_swapped_once = false;
    bool m_root_swapped = false;
    bool m_sub_swapped = false;
};

const Json k_visual = Json{{"generation", "g"}, {"main", "main.tex"},
                           {"state", "ready"},  {"before", std::string(40, 'a')},
                           {"after", nullptr},  {"error", nullptr}};

const Swap k_swaps[] = {Swap::RootForLink, Swap::RootForFolder, Swap::SubFolderFlipping};

TEST(ReviewScanSwap, TheRefreshCapturesOnlyTheProjectItOpened) {
    for (auto swap : k_swaps) {
        SCOPED_TRACE(name_of(swap));
        Scene scene(swap);
        ReviewLevel level{{{"main.tex", "old main\n"}}, {{"main.tex", "inside main\n"}}};
        level.visual = k_visual;
        auto file = testing::write_stored_review(scene.data(), scene.id, {level});
        auto refreshed = scene.run([&] { return refresh_review(scene.test.backend, scene.id); });
        ASSERT_TRUE(refreshed) << refreshed.error();
        scene.expect_outside_unchanged();
        EXPECT_FALSE(holds_outside_bytes(scene.data())) << "no outside byte is stored";
        auto review = load_stored_review(file, false);
        ASSERT_TRUE(review) << review.error();
        ASSERT_TRUE(review->visual);
        EXPECT_TRUE(review->visual->after) << "the after side is captured from the project";
    }
}

// An undo with a visual part captures the after side once its files are back: the project folder
// swapped after the last file was put back is not scanned at its path.
TEST(ReviewScanSwap, TheUndoCapturesOnlyTheProjectItOpened) {
    for (auto swap : {Swap::RootForLink, Swap::RootForFolder}) {
        SCOPED_TRACE(name_of(swap));
        Scene scene(swap);
        ReviewLevel level{{{"main.tex", "old main\n"}, {"sub/a.tex", "old a\n"}},
                          {{"main.tex", "inside main\n"}, {"sub/a.tex", "inside a\n"}}};
        level.visual = k_visual;
        auto file = testing::write_stored_review(scene.data(), scene.id, {level});
        set_accept_step_hook([&](AcceptStep step) {
            if (step == AcceptStep::UndoFileRestored)
                scene.on_entry(scene.root);
        });
        auto undone = scene.run([&] {
            return backend_resolve_review_batch(scene.test.backend, scene.id, {"main.tex"}, true,
                                                std::nullopt);
        });
        set_accept_step_hook(nullptr);
        ASSERT_TRUE(undone) << undone.error();
        scene.expect_outside_unchanged();
        EXPECT_FALSE(holds_outside_bytes(scene.data())) << "no outside byte is stored";
        auto review = load_stored_review(file, false);
        ASSERT_TRUE(review) << review.error();
        ASSERT_TRUE(review->visual);
        EXPECT_EQ(review->visual->state, "unavailable") << "the capture says it could not be made";
        EXPECT_TRUE(review->visual->error);
    }
}

// The stored review is changed while the project is read, so that the turn review reads the
// project a second time: through the same opening, never through the path found swapped.
TEST(ReviewScanSwap, TheTurnReviewTakesOnlyTheProjectItOpened) {
    for (auto swap : k_swaps) {
        SCOPED_TRACE(name_of(swap));
        Scene scene(swap);
        ReviewLevel level{{{"main.tex", "old main\n"}}, {}, true};
        level.visual = k_visual;
        auto file = testing::write_stored_review(scene.data(), scene.id, {level});
        scene.on_swap = [&] {
            ReviewLevel changed{{{"main.tex", "older main\n"}}, {}, true};
            changed.visual = k_visual;
            testing::write_stored_review(scene.data(), scene.id, {changed});
        };
        auto updated = scene.run([&] { return update_turn_review(scene.test.backend, scene.id); });
        scene.expect_outside_unchanged();
        EXPECT_FALSE(holds_outside_bytes(scene.data())) << "no outside byte is stored";
        if (swap != Swap::SubFolderFlipping) {
            // The folder at the project's path is not the one the command opened any more.
            EXPECT_FALSE(updated) << "the turn review fails while the project is away";
            continue;
        }
        ASSERT_TRUE(updated) << updated.error();
        auto review = load_stored_review(file, false);
        ASSERT_TRUE(review) << review.error();
        EXPECT_FALSE(review->active);
        ASSERT_TRUE(review->after.contains("main.tex"));
        EXPECT_EQ(review->after.at("main.tex"), bytes_of("inside main\n"));
    }
}

TEST(ReviewScanSwap, TheTurnsFirstHistoryFilesComeFromTheProjectItOpened) {
    for (auto swap : k_swaps) {
        SCOPED_TRACE(name_of(swap));
        Scene scene(swap);
        std::optional<SplitScan> scanned;
        auto prepared = scene.run(
            [&] { return ensure_history_for_turn(scene.test.backend, scene.id, scanned); });
        scene.expect_outside_unchanged();
        if (swap != Swap::SubFolderFlipping) {
            EXPECT_FALSE(prepared) << "no history is made for the folder put at the project's path";
        }
        // The scan either read the folder it opened or refused what it met; the history then
        // answers for its own step.
        if (!scanned)
            continue;
        for (const auto& [path, bytes] : scanned->read) {
            std::string text(bytes.begin(), bytes.end());
            EXPECT_EQ(text.find(k_outside_mark), std::string::npos) << path;
        }
        EXPECT_TRUE(scanned->read.contains("main.tex"));
    }
}

// The visual review's comparison: its recorded build holds the outside files, so that a scan
// that read them would find nothing changed; the project itself differs and is answered stale.
TEST(ReviewScanSwap, TheVisualReportComparesOnlyTheProjectItOpened) {
    for (auto swap : k_swaps) {
        SCOPED_TRACE(name_of(swap));
        Scene scene(swap);
        auto recorded = capture_build_manifest(
            scene.test.backend, scene.id, "main.tex",
            {{"main.tex", bytes_of("OUTSIDE main\n")}, {"sub/a.tex", bytes_of("OUTSIDE a\n")}});
        ASSERT_TRUE(recorded) << recorded.error();
        ReviewLevel level{{{"main.tex", "old main\n"}}, {{"main.tex", "inside main\n"}}};
        level.visual = k_visual;
        level.visual["after"] = *recorded;
        testing::write_stored_review(scene.data(), scene.id, {level});
        auto answer = scene.run([&] {
            return run_visual_operation(scene.test.backend, scene.id, "visual_report",
                                        Json::object());
        });
        ASSERT_TRUE(answer) << answer.error();
        scene.expect_outside_unchanged();
        auto reply = Json::parse(*answer);
        EXPECT_EQ(reply["state"], "stale") << *answer;
    }
}

} // namespace
} // namespace quillora

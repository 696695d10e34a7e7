// The start-up's sweep of a project's repository opens a repository only when its common git folder
// holds a step marker: many projects in one repository cost one listing each, not an opening.
#include "core/history/storage/step_sweep.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/history/recorded_project.hpp"
#include "tests/support/stored_history_state.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <unistd.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::write_bytes;
using Project = testing::RecordedProject;

// The files (not folders) opened in `folder` while `action` runs, as the kernel told them: each
// opening is queued by the open call itself, so all of them are read once `action` returns.
template <class Action>
std::set<std::string> files_opened_in(const fs::path& folder, Action action) {
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    EXPECT_GE(::inotify_add_watch(watch, folder.c_str(), IN_OPEN), 0) << folder;
    action();
    std::set<std::string> opened;
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    for (;;) {
        auto got = ::read(watch, buffer.data(), buffer.size());
        if (got <= 0)
            break;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            if (event->len > 0 && (event->mask & IN_ISDIR) == 0)
                opened.insert(event->name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    return opened;
}

enum class Marker { None, Planted };

struct SweepRow {
    const char* name;
    const char* project; // within the repository's work tree ("" for its root)
    Marker marker;
};

TEST(StartUpSweep, OpensARepositoryOnlyForAStepMarker) {
    const std::array<SweepRow, 3> rows{{
        {"repository root, no marker", "", Marker::None},
        {"project folder inside the repository, no marker", "papers/thesis", Marker::None},
        {"project folder inside the repository, a marker", "papers/thesis", Marker::Planted},
    }};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Project repository;
        auto project = repository.root / row.project;
        fs::create_directories(project);
        write_bytes(project / "main.tex", "inside\n");
        auto marker = repository.git_dir() / (std::string(k_step_marker_prefix) + "plant");
        if (row.marker == Marker::Planted)
            write_bytes(marker, "{\"lock\":\"../x.lock\"}\n");
        auto opened = files_opened_in(repository.git_dir(),
                                      [&] { sweep_project_dead_steps(project, nullptr); });
        if (row.marker == Marker::None) {
            EXPECT_EQ(opened, std::set<std::string>{});
            continue;
        }
        // The repository was opened and swept: the planted marker is named in the warning.
        EXPECT_TRUE(opened.contains("HEAD"));
        EXPECT_TRUE(fs::exists(marker));
        auto warning = testing::stored_history_state(project)->warning;
        ASSERT_TRUE(warning);
        EXPECT_NE(warning->find(marker.string()), std::string::npos) << *warning;
    }
}

} // namespace
} // namespace quillora

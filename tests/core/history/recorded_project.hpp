#pragma once

#include "tests/support/test_support.hpp"

#include <cstddef>
#include <filesystem>
#include <string>

namespace quillora::testing {

// `text` without the line ends at its end.
std::string trimmed(std::string text);

// A project in a temporary folder with one recorded version (main.tex "v1") on branch "master".
struct RecordedProject {
    RecordedProject();
    std::filesystem::path git_dir() const { return root / ".git"; }
    // The commit HEAD names.
    std::string head() const;
    // How many recordings the history's state holds pending (999 when it does not load).
    std::size_t pending() const;
    TempDir dir;
    std::filesystem::path root = dir / "p";
};

// Asserts (gtest) that the history goes on after what a test left: a snapshot of main.tex made
// `text` goes through with no warning and nothing pending, the user's own git commit too, the
// repository is sound and no step marker is left.
void expect_history_goes_on(const RecordedProject& project, const std::string& text);

} // namespace quillora::testing

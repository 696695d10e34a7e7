// The commands that change a project through more than one file, or take it by its path, against
// three swaps: a link at the registered path before the command starts, the registered path
// flipping between the project and a link while the command runs, and the same for a sub-folder.
// Beside the project lies an outside tree with files of the same names and a git repository of
// its own (with a tag): it must come out byte for byte as it was, no answer may carry its bytes,
// and a command that answers ok must have done its work in the project.
#include "core/projects/project_handle.hpp"
#include "core/projects/tree_scan.hpp"
#include "platform/process/find_executable.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/core/swap_rows.hpp"

namespace quillora::swap_rows {

namespace fs = std::filesystem;
using testing::git;
using testing::write_text;

namespace {

// What a command may answer: never the outside tree's bytes or a path into it.
void expect_nothing_outside(const SwapRows& f, const std::string& text) {
    EXPECT_EQ(text.find(k_outside), std::string::npos) << text.substr(0, 400);
    EXPECT_EQ(text.find("only-outside"), std::string::npos) << text.substr(0, 400);
    EXPECT_EQ(text.find(f.outside.string()), std::string::npos) << text.substr(0, 400);
}

// The agent's workspace copy scans the project it holds open: the registered path moved aside at
// the scan's first entry leaves the copy whole, or failed, never answered without the files.
TEST(WorkspaceCopyScan, ARootMovedAsideDuringTheScanIsNeverACopyWithoutTheFiles) {
    testing::TempDir temp;
    testing::TestBackend test{temp / "backend"};
    auto root = temp / "project";
    write_text(root / "main.tex", k_document);
    write_text(root / "sub/a.tex", "inside a\n");
    auto project = *register_project(test.backend, root);
    auto opened = open_project(test.backend, project.id);
    ASSERT_TRUE(opened) << opened.error();
    auto folder = opened->handle.current_folder();
    ASSERT_TRUE(folder) << folder.error();
    set_scan_entry_hook([&](const fs::path&) {
        if (fs::exists(root))
            fs::rename(root, temp / "aside");
    });
    auto files = scan_open_project_files_with_hidden(*folder, root);
    set_scan_entry_hook(nullptr);
    if (files) {
        EXPECT_TRUE(files->contains("main.tex"));
        EXPECT_TRUE(files->contains("sub/a.tex"));
    }
}

const std::vector<Row>& all_rows() {
    static const auto rows = [] {
        auto rows = changing_rows();
        for (auto& row : flipping_rows())
            rows.push_back(std::move(row));
        return rows;
    }();
    return rows;
}

std::vector<std::tuple<std::size_t, Swap>> cases() {
    std::vector<std::tuple<std::size_t, Swap>> cases;
    for (std::size_t index = 0; index < all_rows().size(); ++index)
        for (auto swap : {Swap::LinkBefore, Swap::RootFlipping, Swap::SubFlipping})
            if (swap != Swap::LinkBefore || !all_rows()[index].flips_only)
                cases.emplace_back(index, swap);
    return cases;
}

TEST_P(SwapRows, TheOutsideTreeIsNeverReachedAndOkMeansDone) {
    auto [index, swap] = GetParam();
    const auto& row = all_rows().at(index);
    if (!find_executable("pdflatex") &&
        (row.name.starts_with("synctex") || row.name.starts_with("compile")))
        GTEST_SKIP() << "pdflatex is not installed";
    Json context = row.prepare(*this);
    outside_before = testing::tree_snapshot(outside);

    Result<std::string> answer = failure("not run");
    std::string lost;
    if (swap == Swap::LinkBefore) {
        testing::swap_for_link(root, temp / "project-aside", outside);
        answer = row.run(*this, context);
        fs::remove(root);
        fs::rename(temp / "project-aside", root);
        if (row.made_outside.empty()) {
            ASSERT_FALSE(answer) << answer->substr(0, 400);
            EXPECT_EQ(answer.error(),
                      root.native() + ": " + ProjectHandle::k_project_folder_is_link);
        }
    } else {
        bool whole = swap == Swap::RootFlipping;
        Flipper flipper(whole ? root : root / "sub", temp / (whole ? "project-aside" : "sub-aside"),
                        whole ? outside : outside / "sub");
        flipper.wait_first_swap();
        answer = row.run(*this, context);
        flipper.stop();
        lost = flipper.lost();
    }
    std::string text = answer ? *answer : answer.error();
    auto outside_after = testing::tree_snapshot(outside);
    // A command that makes a new folder where its path leads may have made it through the link:
    // that one folder is its work (checked whole below), never a leftover.
    if (!row.made_outside.empty() && answer) {
        std::erase_if(outside_after, [&](const auto& entry) {
            return entry.first.starts_with(row.made_outside) ||
                   entry.first.starts_with("sub/" + row.made_outside);
        });
    } else {
        expect_nothing_outside(*this, text);
    }
    EXPECT_EQ(outside_after, outside_before);
    EXPECT_EQ(git(outside, {"tag"}).output, "theirs\n");
    EXPECT_FALSE(fs::exists(outside / ".orvel"));
    EXPECT_FALSE(fs::exists(outside / ".codexorvel"));
    EXPECT_FALSE(fs::exists(outside / ".quillora-sync.json"));
    // Whatever the answer, the web service never got the outside tree's bytes.
    if (context.contains("webId")) {
        auto zip = server()->zip_of(context["webId"].get<std::string>()).string();
        expect_nothing_outside(*this, testing::run_tool({"/usr/bin/unzip", "-p", zip}));
    }
    // The command took the flipping entry's name for a new one of its own while the entry was
    // aside: what it did there is not the project's to check. An entry the command moved away
    // itself (nothing left to put aside) is checked as any other.
    if (!lost.empty() && !lost.starts_with("aside"))
        return;
    if (answer)
        row.done(*this, context, *answer);
}

std::string row_name(const ::testing::TestParamInfo<SwapRows::ParamType>& info) {
    auto [index, swap] = info.param;
    std::string name = all_rows().at(index).name;
    for (auto& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    const char* swaps[] = {"LinkBefore", "RootFlipping", "SubFlipping"};
    return name + "_" + swaps[static_cast<int>(swap)];
}

INSTANTIATE_TEST_SUITE_P(Commands, SwapRows, ::testing::ValuesIn(cases()), row_name);

} // namespace
} // namespace quillora::swap_rows

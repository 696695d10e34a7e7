// What the file commands answer when a link stands where the project's folders are: at a
// sub-folder (before the command, or swapped in after its checks) or at the project path. The
// answer names the link as the path rules do, never as an escape, never with outside bytes; a
// project folder gone at its path is named. An outside tree with files of the same names is
// compared before and after.
#include "core/projects/file_access.hpp"
#include "core/projects/file_listing.hpp"
#include "core/projects/file_operations.hpp"
#include "core/projects/project_handle.hpp"
#include "core/projects/project_paths.hpp"
#include "core/projects/registry.hpp"
#include "platform/hash.hpp"
#include "tests/support/project_beside_outside.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::write_text;

constexpr const char* k_outside = "OUTSIDE";

class LinkAnswers : public ::testing::Test, public testing::ProjectBesideOutside {
  public:
    void SetUp() override {
        write_text(root / "main.tex", "main\n");
        write_text(root / "sub/a.tex", "inside a\n");
        write_text(outside / "main.tex", std::string(k_outside) + " main\n");
        write_text(outside / "sub/a.tex", std::string(k_outside) + " a\n");
        write_text(outside / "a.tex", std::string(k_outside) + " a\n");
        project = *register_project(test.backend, root);
        outside_before = testing::tree_snapshot(outside);
    }
    void TearDown() override {
        set_file_command_hook(nullptr);
        set_listing_entry_hook(nullptr);
    }
    // Lays the project out again after a case moved parts of it.
    void restore() {
        set_file_command_hook(nullptr);
        set_listing_entry_hook(nullptr);
        if (fs::is_symlink(root) || !fs::exists(root)) {
            fs::remove(root);
            fs::rename(temp / "project-aside", root);
        }
        fs::remove_all(root / "b.tex");
        if (fs::is_symlink(root / "sub"))
            fs::remove(root / "sub");
        fs::remove_all(root / "sub");
        fs::remove_all(temp / "sub-aside");
        write_text(root / "sub/a.tex", "inside a\n");
    }
};

struct Command {
    const char* name;
    std::function<Result<std::string>(LinkAnswers&)> run; // the answer's text
};

std::vector<Command> commands() {
    auto done = [](Status status) -> Result<std::string> {
        TRY(status);
        return std::string();
    };
    return {
        {"read",
         [](LinkAnswers& f) -> Result<std::string> {
             auto read = TRY(read_project_file(f.test.backend, f.project.id, "sub/a.tex"));
             return std::string(read.bytes.begin(), read.bytes.end());
         }},
        {"write",
         [](LinkAnswers& f) -> Result<std::string> {
             std::string text = "mine\n";
             return write_project_file(f.test.backend, f.project.id, "sub/a.tex",
                                       Bytes(text.begin(), text.end()),
                                       sha1_hex(std::string_view("inside a\n")));
         }},
        {"mkdir",
         [done](LinkAnswers& f) {
             return done(mutate_project_path(f.test.backend, f.project.id, "sub/new", "mkdir", {}));
         }},
        {"delete",
         [done](LinkAnswers& f) {
             return done(
                 mutate_project_path(f.test.backend, f.project.id, "sub/a.tex", "delete", {}));
         }},
        {"rename",
         [done](LinkAnswers& f) {
             return done(mutate_project_path(f.test.backend, f.project.id, "sub/a.tex", "rename",
                                             std::string("b.tex")));
         }},
        {"list",
         [](LinkAnswers& f) { return list_project_files_json(f.test.backend, f.project.id); }},
    };
}

// Where the link is, and what every file command answers then ("list" aside: see below).
struct Place {
    const char* name;
    std::function<void(LinkAnswers&)> arm; // puts the link, or the hook that puts it
    std::function<void(const std::string& error, LinkAnswers&)> expect;
};

std::vector<Place> places() {
    auto swap_sub = [](LinkAnswers& f) {
        testing::swap_for_link(f.root / "sub", f.temp / "sub-aside", f.outside / "sub");
    };
    return {
        {"a sub-folder, before the command", [swap_sub](LinkAnswers& f) { swap_sub(f); },
         [](const std::string& error, LinkAnswers&) { EXPECT_EQ(error, k_symlink_refused); }},
        {"a sub-folder, after the checks",
         [swap_sub](LinkAnswers& f) {
             set_file_command_hook([&f, swap_sub](const std::string&) { swap_sub(f); });
             set_listing_entry_hook([&f, swap_sub](std::string_view) {
                 if (!fs::is_symlink(f.root / "sub"))
                     swap_sub(f);
             });
         },
         [](const std::string& error, LinkAnswers&) {
             // A folder the command had entered before the swap is named as the link now there.
             EXPECT_TRUE(error.ends_with(std::string("sub: ") + k_symlink_refused)) << error;
         }},
        {"the project path, before the command",
         [](LinkAnswers& f) {
             testing::swap_for_link(f.root, f.temp / "project-aside", f.outside);
         },
         [](const std::string& error, LinkAnswers& f) {
             EXPECT_EQ(error, f.root.native() + ": " + ProjectHandle::k_project_folder_is_link);
         }},
        {"the project path, gone half-way through a swap",
         [](LinkAnswers& f) { fs::rename(f.root, f.temp / "project-aside"); },
         [](const std::string& error, LinkAnswers&) {
             // The file commands answer the system's text alone.
             EXPECT_EQ(error, "No such file or directory (os error 2)");
         }},
    };
}

TEST_F(LinkAnswers, EveryFileCommandNamesTheLinkAndReadsNothingOutside) {
    for (const auto& place : places()) {
        for (const auto& command : commands()) {
            SCOPED_TRACE(std::string(command.name) + " with a link at " + place.name);
            place.arm(*this);
            auto answer = command.run(*this);
            set_file_command_hook(nullptr);
            set_listing_entry_hook(nullptr);
            auto text = answer ? *answer : answer.error();
            EXPECT_EQ(text.find(k_outside), std::string::npos) << text;
            EXPECT_EQ(text.find("escapes"), std::string::npos) << text;
            EXPECT_EQ(testing::tree_snapshot(outside), outside_before);
            if (std::string_view(command.name) == "list") {
                // A listing passes over links; the project folder itself is refused or named as
                // its walk names it.
                if (answer) {
                    EXPECT_EQ(answer->find("sub/a.tex"), std::string::npos) << *answer;
                }
            } else {
                ASSERT_FALSE(answer) << *answer;
                place.expect(answer.error(), *this);
            }
            restore();
        }
    }
}

// The path rules of a command look at the project folder it opened, not at what its path names
// by then: the outside tree that took the path has a link where the project has a folder, and a
// folder where the project has a link.
TEST_F(LinkAnswers, ThePathRulesWalkTheOpenedProjectFolder) {
    fs::create_directory_symlink(root / "sub", root / "inner");
    fs::create_directories(outside / "inner");
    fs::create_directory_symlink(temp.path(), outside / "deep");
    fs::create_directories(root / "deep");
    auto opened = open_project(test.backend, project.id);
    ASSERT_TRUE(opened) << opened.error();
    testing::swap_for_link(root, temp / "project-aside", outside);

    struct Case {
        const char* path;
        const char* refusal; // nullptr when the path resolves
    };
    const Case cases[] = {
        {"deep/x.tex", nullptr},
        {"sub/a.tex", nullptr},
        {"new/x.tex", nullptr},
        {"main.tex/child", nullptr},
        {"inner", k_symlink_refused},
        {"inner/a.tex", k_symlink_refused},
        {"../x", "Expected a project-relative path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto resolved = resolve_project_path(opened->handle, root, c.path);
        if (c.refusal) {
            EXPECT_EQ(testing::error_text(resolved), c.refusal);
        } else {
            ASSERT_TRUE(resolved) << resolved.error();
            EXPECT_EQ(*resolved, root / c.path);
        }
    }
}

} // namespace
} // namespace quillora

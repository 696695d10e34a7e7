// Every command that names a project, against what another program can put in the project's
// place: a link at the registered path (before the command, or while it runs), links at `.venv`,
// `.venv/bin`, `.orvel` and `.orvel/build`, files of the build folder hard-linked from outside,
// and a pipe and a socket among the project's files. An outside tree beside the project holds
// files of the same names (and a repository of its own): it is compared before and after, and no
// answer may carry its bytes.
#include "core/latex/compile_pipeline.hpp"
#include "core/projects/file_access.hpp"
#include "core/projects/file_listing.hpp"
#include "core/projects/file_operations.hpp"
#include "core/projects/project_handle.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "core/services/project_service.hpp"
#include "core/skills/installed_skills.hpp"
#include "core/skills/skill_changes.hpp"
#include "platform/process/find_executable.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::read_text;
using testing::write_text;

constexpr const char* k_outside = "OUTSIDE";

const char* k_document = R"(\documentclass{article}
\begin{document}
Inside the project.
\input{sub/a}
\end{document}
)";

class HandleSwaps : public ::testing::Test {
  public:
    void SetUp() override {
        write_text(root / "main.tex", k_document);
        write_text(root / "sub/a.tex", "inside a\n");
        write_text(outside / "main.tex", std::string(k_outside) + " main\n");
        write_text(outside / "sub/a.tex", std::string(k_outside) + " a\n");
        write_text(outside / "only-outside.tex", std::string(k_outside) + " only\n");
        // Run by a setup that followed a link into it: it would leave a mark.
        testing::write_executable(outside / "venv/bin/python",
                                  "#!/bin/sh\necho ran > \"" + (outside / "ran").string() + "\"\n");
        testing::git_init(outside);
        ASSERT_EQ(git(outside, {"add", "-A"}).exit_code, 0);
        ASSERT_EQ(git(outside, {"commit", "-q", "-m", "theirs"}).exit_code, 0);
        ASSERT_EQ(git(outside, {"tag", "theirs"}).exit_code, 0);
        project = *register_project(test.backend, root);
        ASSERT_TRUE(service("history_init")) << service("history_init").error();
        auto head = git(root, {"rev-parse", "HEAD"}).output;
        snapshot = head.substr(0, head.find('\n'));
        ASSERT_EQ(snapshot.size(), 40u);
        outside_before = testing::tree_snapshot(outside);
    }
    void TearDown() override {
        set_file_command_hook(nullptr);
        set_listing_entry_hook(nullptr);
        set_scan_entry_hook(nullptr);
        set_compile_mirrored_hook(nullptr);
    }

    Result<std::string> service(const std::string& operation, Json args = Json::object()) {
        auto reply = run_project_service(test.backend, project.id, operation, args);
        if (!reply)
            return failure(reply.error());
        return reply->json_text;
    }
    // Puts a link to the outside tree at the registered path (the project goes aside).
    void link_registered_path() {
        testing::swap_for_link(root, aside, outside);
        linked = true;
    }
    void expect_outside_untouched() {
        EXPECT_EQ(testing::tree_snapshot(outside), outside_before);
        EXPECT_FALSE(fs::exists(outside / "ran")) << "a program of the outside tree was run";
    }
    static bool have_tex() { return find_executable("pdflatex").has_value(); }

    testing::TempDir temp;
    testing::TestBackend test{temp / "backend"};
    fs::path root = temp / "project";
    fs::path aside = temp / "project-aside";
    fs::path outside = temp / "outside";
    Project project;
    std::string snapshot;
    std::map<std::string, std::string> outside_before;
    bool linked = false;
};

// The commands that name a project, as the front end sends them.
struct Command {
    std::string name;
    std::function<Result<std::string>(HandleSwaps&)> run;
};

std::vector<Command> commands(const std::string& snapshot) {
    auto op = [](std::string operation, Json args = Json::object()) {
        return [operation, args](HandleSwaps& f) -> Result<std::string> {
            auto reply = run_project_service(f.test.backend, f.project.id, operation, args);
            if (!reply)
                return failure(reply.error());
            return reply->json_text;
        };
    };
    // A command answered by a status alone: its answer is empty.
    auto done = [](std::function<Status(HandleSwaps&)> run) {
        return [run](HandleSwaps& f) -> Result<std::string> {
            TRY(run(f));
            return std::string();
        };
    };
    return {
        {"project_read",
         [](HandleSwaps& f) -> Result<std::string> {
             auto read = read_project_file(f.test.backend, f.project.id, "main.tex");
             if (!read)
                 return failure(read.error());
             return std::string(read->bytes.begin(), read->bytes.end());
         }},
        {"project_list",
         [](HandleSwaps& f) { return list_project_files_json(f.test.backend, f.project.id); }},
        {"project_write",
         [](HandleSwaps& f) -> Result<std::string> {
             std::string text = "mine\n";
             return write_project_file(f.test.backend, f.project.id, "new.tex",
                                       Bytes(text.begin(), text.end()), std::nullopt);
         }},
        {"project_preview", op("project_preview")},
        {"history_status", op("history_status")},
        {"history_list", op("history_list")},
        {"history_diff", op("history_diff", {{"fromId", snapshot}, {"toId", snapshot}})},
        {"history_file_at",
         op("history_file_at", {{"filePath", "main.tex"}, {"snapshotId", snapshot}})},
        {"history_init", op("history_init")},
        {"history_snapshot", op("history_snapshot", {{"message", "mine"}})},
        {"history_add_label",
         op("history_add_label", {{"snapshotId", snapshot}, {"label", "mine"}})},
        {"history_remove_label", op("history_remove_label", {{"label", "theirs"}})},
        {"history_restore", op("history_restore", {{"snapshotId", snapshot}})},
        {"history_retry", op("history_retry")},
        {"compile_latex", op("compile_latex", {{"mainFile", "main.tex"}})},
        {"load_existing_pdf", op("load_existing_pdf", {{"mainFile", "main.tex"}})},
        {"setup_project_venv", op("setup_project_venv")},
        {"project_venv_status", op("project_venv_status")},
        {"review_refresh", op("review_refresh")},
        {"project_mutate delete", done([](HandleSwaps& f) {
             return mutate_project_path(f.test.backend, f.project.id, "main.tex", "delete", {});
         })},
        {"project_mutate rename", done([](HandleSwaps& f) {
             return mutate_project_path(f.test.backend, f.project.id, "main.tex", "rename",
                                        "b.tex");
         })},
        {"project_mutate mkdir", done([](HandleSwaps& f) {
             return mutate_project_path(f.test.backend, f.project.id, "made", "mkdir", {});
         })},
        {"project_rename", done([](HandleSwaps& f) -> Status {
             TRY(rename_project(f.test.backend, f.project.id, "renamed"));
             return {};
         })},
        {"codex_send's workspace copy", done([](HandleSwaps& f) -> Status {
             TRY(start_proposal(f.test.backend, f.project.id, {}, {}, {}));
             return {};
         })},
        {"uninstall_scientific_skills", done([](HandleSwaps& f) {
             return uninstall_scientific_skills(f.test.backend, f.root.string());
         })},
        {"list_installed_skills", done([](HandleSwaps& f) -> Status {
             TRY(list_installed_skills(f.test.backend, f.root.string()));
             return {};
         })},
    };
}

TEST_F(HandleSwaps, ALinkAtTheRegisteredPathIsRefusedByEveryCommand) {
    link_registered_path();
    std::string refused = root.native() + ": " + ProjectHandle::k_project_folder_is_link;
    for (const auto& command : commands(snapshot)) {
        SCOPED_TRACE(command.name);
        auto answer = command.run(*this);
        ASSERT_FALSE(answer) << answer->substr(0, 400);
        EXPECT_EQ(answer.error(), refused);
        expect_outside_untouched();
    }
    EXPECT_FALSE(fs::exists(outside / ".orvel"));
    EXPECT_FALSE(fs::exists(outside / ".codexorvel"));
    EXPECT_EQ(git(outside, {"tag"}).output, "theirs\n");
}

// The registered path swapped for a link after the command found the project: what it reads is
// the project's (through the folder it opened), never the outside tree's.
TEST_F(HandleSwaps, ALinkPutAtTheRegisteredPathWhileACommandRunsIsNotFollowed) {
    struct Case {
        std::string name;
        std::function<void(HandleSwaps&)> arm; // installs the hook that swaps
        std::function<Result<std::string>(HandleSwaps&)> run;
    };
    const std::vector<Case> cases = {
        {"project_read",
         [](HandleSwaps& f) {
             set_file_command_hook([&f](const std::string&) { f.link_registered_path(); });
         },
         commands(snapshot)[0].run},
        {"project_list",
         [](HandleSwaps& f) {
             set_listing_entry_hook([&f](std::string_view) {
                 if (!f.linked)
                     f.link_registered_path();
             });
         },
         commands(snapshot)[1].run},
        {"project_preview",
         [](HandleSwaps& f) {
             set_listing_entry_hook([&f](std::string_view) {
                 if (!f.linked)
                     f.link_registered_path();
             });
         },
         commands(snapshot)[3].run},

    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arm(*this);
        auto answer = c.run(*this);
        set_file_command_hook(nullptr);
        set_listing_entry_hook(nullptr);
        set_scan_entry_hook(nullptr);
        EXPECT_TRUE(linked);
        std::string text = answer ? *answer : answer.error();
        EXPECT_EQ(text.find(k_outside), std::string::npos) << text;
        EXPECT_EQ(text.find("only-outside"), std::string::npos) << text;
        // The project's own bytes, or an honest failure: the folder it opened moved away.
        if (c.name == "project_read" && answer) {
            EXPECT_EQ(*answer, k_document);
        }
        if (!answer) {
            EXPECT_NE(answer.error().find("moved or replaced"), std::string::npos)
                << answer.error();
        }
        expect_outside_untouched();
        // Put back for the next case.
        if (linked) {
            fs::remove(root);
            fs::rename(aside, root);
            linked = false;
        }
    }
}

TEST_F(HandleSwaps, TheEnvironmentFolderOrItsBinAsALinkIsRefused) {
    struct Case {
        std::string name;
        std::function<void()> place;
        fs::path named;
    };
    const std::vector<Case> cases = {
        {".venv", [&] { fs::create_directory_symlink(outside / "venv", root / ".venv"); },
         root / ".venv"},
        {".venv/bin",
         [&] {
             fs::create_directories(root / ".venv");
             fs::create_directory_symlink(outside / "venv/bin", root / ".venv/bin");
         },
         root / ".venv/bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root / ".venv");
        c.place();
        auto answer = service("setup_project_venv");
        ASSERT_FALSE(answer) << *answer;
        EXPECT_EQ(answer.error(), "Unsafe environment folder: " + c.named.string() +
                                      " is a symbolic link; remove it and try again");
        // The status looks through the project's opening too: a linked environment is none.
        auto status = service("project_venv_status");
        ASSERT_TRUE(status) << status.error();
        EXPECT_EQ(*status, "null");
        expect_outside_untouched();
    }
}

TEST_F(HandleSwaps, TheBuildFolderNeverWritesOutside) {
    if (!have_tex())
        GTEST_SKIP() << "pdflatex is not installed";
    // A link at the build folder or at ".orvel".
    for (const char* linked_at : {".orvel", ".orvel/build"}) {
        SCOPED_TRACE(linked_at);
        fs::remove_all(root / ".orvel");
        fs::create_directories((root / linked_at).parent_path());
        fs::create_directory_symlink(outside, root / linked_at);
        auto answer = service("compile_latex", {{"mainFile", "main.tex"}});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "Unsafe build folder: " + (root / linked_at).string() +
                                      " is a symbolic link; remove it and compile again");
        expect_outside_untouched();
    }
    // Files of the build folder that are second names of outside files: TeX's log and a mirrored
    // source. Both are replaced, never written through.
    fs::remove_all(root / ".orvel");
    ASSERT_TRUE(service("compile_latex", {{"mainFile", "main.tex"}}));
    write_text(outside / "victim.log", "outside log\n");
    write_text(outside / "victim.tex", "outside source\n");
    outside_before = testing::tree_snapshot(outside);
    auto build = root / ".orvel/build";
    fs::remove(build / "main.log");
    fs::create_hard_link(outside / "victim.log", build / "main.log");
    fs::remove(build / "sub/a.tex");
    fs::create_hard_link(outside / "victim.tex", build / "sub/a.tex");
    auto compiled = service("compile_latex", {{"mainFile", "main.tex"}});
    ASSERT_TRUE(compiled) << compiled.error();
    expect_outside_untouched();
    EXPECT_EQ(read_text(build / "sub/a.tex"), "inside a\n");
    EXPECT_NE(read_text(build / "main.log"), "outside log\n");
}

// TeX's outputs planted in the build folder once the mirror is done, before TeX starts: as links
// to outside files and as second names of outside files. TeX writes files of the build folder's
// own, and never through any of them.
TEST_F(HandleSwaps, OutputsPlantedBetweenTheMirrorAndTeXAreReplaced) {
    if (!have_tex())
        GTEST_SKIP() << "pdflatex is not installed";
    for (const char* build : {"first build", "reuse"}) {
        SCOPED_TRACE(build);
        for (const char* name : {"main.log", "main.aux", "main.pdf"}) {
            write_text(outside / (std::string("hard-") + name), "outside hard\n");
            write_text(outside / (std::string("soft-") + name), "outside soft\n");
        }
        outside_before = testing::tree_snapshot(outside);
        auto dir = root / ".orvel/build";
        set_compile_mirrored_hook([&] {
            for (const char* name : {"main.log", "main.pdf"}) {
                fs::remove(dir / name);
                fs::create_symlink(outside / (std::string("soft-") + name), dir / name);
            }
            fs::remove(dir / "main.aux");
            fs::create_hard_link(outside / "hard-main.aux", dir / "main.aux");
        });
        auto compiled = service("compile_latex", {{"mainFile", "main.tex"}});
        set_compile_mirrored_hook(nullptr);
        ASSERT_TRUE(compiled) << compiled.error();
        expect_outside_untouched();
        for (const char* name : {"main.log", "main.aux", "main.pdf"}) {
            auto info = fs::symlink_status(dir / name);
            EXPECT_TRUE(fs::is_regular_file(info)) << name;
            EXPECT_EQ(fs::hard_link_count(dir / name), 1u) << name;
        }
    }
}

// The registered path swapped for a link once the build is mirrored, before TeX starts: TeX runs
// in the build folder the mirror wrote (held open), not in the one the path leads to now.
TEST_F(HandleSwaps, TeXRunsInTheBuildFolderItWasMirroredInto) {
    if (!have_tex())
        GTEST_SKIP() << "pdflatex is not installed";
    // A build folder of the outside tree's own, with a document TeX would compile there.
    write_text(outside / ".orvel/build/main.tex",
               "\\documentclass{article}\\begin{document}OUTSIDE\\end{document}\n");
    outside_before = testing::tree_snapshot(outside);
    for (const char* build : {"first build", "reuse"}) {
        SCOPED_TRACE(build);
        set_compile_mirrored_hook([this] { link_registered_path(); });
        auto compiled = service("compile_latex", {{"mainFile", "main.tex"}});
        set_compile_mirrored_hook(nullptr);
        ASSERT_TRUE(linked);
        ASSERT_TRUE(compiled) << compiled.error();
        expect_outside_untouched();
        EXPECT_TRUE(fs::is_regular_file(aside / ".orvel/build/main.pdf"));
        EXPECT_NE(read_text(aside / ".orvel/build/main.log").find("sub/a.tex"), std::string::npos);
        fs::remove(root);
        fs::rename(aside, root);
        linked = false;
    }
}

// The agent's workspace copy reads the project through its opening: the registered path swapped
// for a link after the project was opened gives the project's own files, never the outside's.
TEST_F(HandleSwaps, TheWorkspaceScanReadsTheOpenedProject) {
    auto opened = open_project(test.backend, project.id);
    ASSERT_TRUE(opened) << opened.error();
    auto folder = opened->handle.current_folder();
    ASSERT_TRUE(folder) << folder.error();
    link_registered_path();
    auto files = scan_open_project_files_with_hidden(*folder, root);
    ASSERT_TRUE(files) << files.error();
    ASSERT_TRUE(files->contains("main.tex"));
    EXPECT_EQ(std::string(files->at("main.tex").begin(), files->at("main.tex").end()), k_document);
    EXPECT_FALSE(files->contains("only-outside.tex"));
    EXPECT_FALSE(files->contains("venv/bin/python"));
    expect_outside_untouched();
}

TEST_F(HandleSwaps, PipesAndSocketsInTheProjectArePassedOver) {
    ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0); // opened to read, it would wait
    testing::make_socket(root / "sock");
    fs::create_directories(root / "deeper");
    ASSERT_EQ(::mkfifo((root / "deeper/pipe.tex").c_str(), 0600), 0);
    write_text(root / "sub/a.tex", "inside a, changed\n");

    auto listed = list_project_files_json(test.backend, project.id);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->find("pipe"), std::string::npos) << *listed;
    EXPECT_EQ(listed->find("sock"), std::string::npos) << *listed;
    for (const char* operation : {"history_status", "project_preview"}) {
        SCOPED_TRACE(operation);
        auto answer = service(operation);
        EXPECT_TRUE(answer) << answer.error();
    }
    auto made = service("history_snapshot", {{"message", "with a pipe and a socket"}});
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(git(root, {"show", "HEAD:sub/a.tex"}).output, "inside a, changed\n");
    EXPECT_NE(git(root, {"ls-tree", "-r", "--name-only", "HEAD"}).output.find("sub/a.tex"),
              std::string::npos);
    EXPECT_EQ(git(root, {"ls-tree", "-r", "--name-only", "HEAD"}).output.find("sock"),
              std::string::npos);
    if (have_tex()) {
        auto compiled = service("compile_latex", {{"mainFile", "main.tex"}});
        EXPECT_TRUE(compiled) << compiled.error();
    }
    expect_outside_untouched();
}

} // namespace
} // namespace quillora

#include "core/backend/command_facade.hpp"
#include "core/backend/start_up_waits.hpp"
#include "core/projects/registry.hpp"
#include "core/templates/template_facade.hpp"
#include "platform/fs/tree_writer.hpp"
#include "shell/host_messages.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/gate.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <sys/wait.h>
#include <unistd.h>

namespace quillora {
namespace {

using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

const std::string k_article_source =
    "\\documentclass{article}\n\\begin{document}Hi\\end{document}\n";

class TemplateProjectTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto folder = template_library_root(m_test.backend) / "paper";
        write_text(folder / "main.tex", k_article_source);
        write_text(folder / "template.json", R"({"mainFile":"main.tex"})");
        write_text(folder / "sections/intro.tex", "Intro");
        write_text(folder / "main.aux", "skipped");
        fs::create_directories(folder / "figures/empty");
        auto resolved = resolve_template(m_test.backend, "private:paper");
        ASSERT_TRUE(resolved) << resolved.error();
        m_revision = resolved->revision;
    }
    fs::path library() const { return template_library_root(m_test.backend); }
    Result<TemplateProject> create(const std::string& destination,
                                   const AfterTemplateCopy& after_copy = {}) {
        return create_project_from_template(m_test.backend, "private:paper", m_revision,
                                            destination, after_copy);
    }
    std::string error_of(const std::string& destination) {
        auto created = create(destination);
        return created ? "created" : created.error();
    }
    std::size_t registered() {
        auto projects = load_projects_registry(m_test.backend);
        return projects ? projects->size() : 0;
    }
    // Creates "paper" in the folder `parent` made here, calling `change` once the folder made for
    // it has taken its name and before it is registered; the creation must fail naming the
    // destination, registering nothing and leaving nothing in `aside`, where `change` puts the
    // parent.
    void expect_refused_when_placed(const fs::path& parent, const fs::path& aside,
                                    const std::function<void()>& change) {
        fs::create_directories(parent);
        set_template_step_hook([&](TemplateStep step) {
            if (step == TemplateStep::Placed)
                change();
        });
        auto created = create((parent / "paper").string());
        set_template_step_hook(nullptr);
        ASSERT_FALSE(created) << created->project.root;
        EXPECT_EQ(created.error(), (parent / "paper").string() + ": " + TreeWriter::k_moved_text);
        EXPECT_TRUE(fs::is_empty(aside));
        EXPECT_EQ(registered(), 0u);
    }

    TempDir m_dir;
    testing::TestBackend m_test{m_dir.path()};
    std::string m_revision;
};

TEST_F(TemplateProjectTest, CreatesRegistersAndCopiesTheKeptContent) {
    auto destination = m_dir / "projects/new/paper";
    auto created = create(destination.string());
    ASSERT_TRUE(created) << created.error();
    EXPECT_EQ(created->main_file, "main.tex");
    EXPECT_EQ(created->project.root, fs::canonical(destination));
    EXPECT_EQ(created->project.name, "paper");
    EXPECT_EQ(registered(), 1u);
    auto reply = template_project_reply(*created);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->dump(), R"({"project":{"id":")" + created->project.id + R"(","root":")" +
                                 created->project.root.string() +
                                 R"(","name":"paper"},"mainFile":"main.tex"})");
    // The project equals the template less template.json and the skipped names.
    auto diff = "diff -r '" + (library() / "paper").string() + "' '" + destination.string() +
                "' > '" + (m_dir / "diff.txt").string() + "'";
    EXPECT_NE(std::system(diff.c_str()), 0);
    auto differences = testing::read_text(m_dir / "diff.txt");
    EXPECT_NE(differences.find("Only in " + (library() / "paper").string() + ": main.aux"),
              std::string::npos);
    EXPECT_NE(differences.find(": template.json"), std::string::npos);
    EXPECT_EQ(std::count(differences.begin(), differences.end(), '\n'), 2) << differences;
    EXPECT_TRUE(fs::is_directory(destination / "figures/empty"));
}

TEST_F(TemplateProjectTest, DestinationRules) {
    write_text(m_dir / "a-file", "x");
    fs::create_directories(m_dir / "outside");
    fs::create_directory_symlink(library(), m_dir / "outside/link-to-library");
    auto upper_case = library().parent_path() / "TEMPLATES";
    fs::create_directory_symlink(library(), upper_case); // another spelling of the library
    fs::create_directories(m_dir / "existing");
    write_text(m_dir / "existing/keep.txt", "kept");
    struct Case {
        std::string destination;
        std::string expected;
    };
    std::vector<Case> cases = {
        {"relative/path", "Destination must be an absolute project path"},
        {(m_dir / "a/../b").string(), "Destination must be an absolute project path"},
        {"/", "Invalid destination"},
        {library().string(), "Choose a destination outside the template library"},
        {(library() / "paper/inner").string(), "Choose a destination outside the template library"},
        {(upper_case / "new").string(), "Choose a destination outside the template library"},
        {(m_dir / "outside/link-to-library/new").string(),
         "Choose a destination outside the template library"},
        {(m_dir / "outside/link-to-library/missing/new").string(),
         "Choose a destination outside the template library"},
        {(m_dir / "a-file/new").string(), "Not a directory (os error 20)"},
        {(m_dir / "existing").string(),
         "Cannot create project (destination must not exist): File exists (os error 17)"},
    };
    for (const auto& test : cases)
        EXPECT_EQ(error_of(test.destination), test.expected) << test.destination;
    EXPECT_EQ(testing::read_text(m_dir / "existing/keep.txt"), "kept");
    EXPECT_FALSE(fs::exists(m_dir / "outside/link-to-library/missing"));
    EXPECT_EQ(registered(), 0u);
}

TEST_F(TemplateProjectTest, ChangedTemplatesAreRefusedAndLeaveNothing) {
    write_text(library() / "paper/sections/intro.tex", "Changed");
    // Refused before the destination is looked at.
    EXPECT_EQ(error_of("relative"),
              "Template changed. Refresh the template gallery and try again.");
    auto resolved = resolve_template(m_test.backend, "private:paper");
    ASSERT_TRUE(resolved);
    m_revision = resolved->revision;

    auto destination = m_dir / "during";
    write_text(m_dir / "outside-kept/file.txt", "kept");
    auto created = create(destination.string(), [&] {
        write_text(library() / "paper/sections/intro.tex", "Changed again");
        // A link inside the new folder (made aside until it is complete) must not lead the
        // clean-up outside it.
        auto staging = testing::entry_with_prefix(m_dir.path(), ".quillora-template-");
        ASSERT_FALSE(staging.empty());
        fs::create_directory_symlink(m_dir / "outside-kept", staging / "escape");
    });
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "Template changed. Refresh the template gallery and try again.");
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_EQ(testing::entry_with_prefix(m_dir.path(), ".quillora-template-"), fs::path());
    EXPECT_EQ(testing::read_text(m_dir / "outside-kept/file.txt"), "kept");
    EXPECT_EQ(registered(), 0u);
}

TEST_F(TemplateProjectTest, ShuttingDownRefusesTheFacade) {
    shutdown_backend(m_test.backend);
    auto created = backend_template_create_project(m_test.backend, "private:paper", m_revision,
                                                   (m_dir / "late").string());
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "Backend is shutting down");
    auto list = backend_template_list(m_test.backend);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "Backend is shutting down");
}

// Once the shutdown signal is raised, a copy stops at once (the template's files are read with
// the stop asked between them): no folder is made, nothing is registered.
TEST_F(TemplateProjectTest, ACopyStopsAtTheShutdownSignalAndLeavesNothing) {
    m_test.backend->shutdown.send(true); // as the shutdown does before waiting for operations
    auto destination = m_dir / "projects/late";
    auto created = create(destination.string());
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "Backend is shutting down");
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_FALSE(fs::exists(destination.parent_path()));
    EXPECT_EQ(registered(), 0u);
}

// Runs a creation in a child process that is killed at `step`.
void create_killed_at(const Backend& backend, const std::string& revision,
                      const fs::path& destination, TemplateStep step) {
    pid_t pid = testing::fork_when_threads_sleep();
    if (pid == 0) {
        set_template_step_hook([step](TemplateStep reached) {
            if (reached == step)
                ::_exit(42);
        });
        (void)create_project_from_template(backend, "private:paper", revision,
                                           destination.string());
        ::_exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
}

// A creation killed at any step leaves nothing at the destination but the whole project, and
// what it left is settled: a retry succeeds (answering the project the killed run put in place),
// and the next start removes the staging folder or registers the project it finds. Nothing of
// the creation's own is left afterwards.
TEST_F(TemplateProjectTest, ACreationKilledAtAnyStepIsSettledByARetryOrTheNextStart) {
    enum class Then { Retry, Restart };
    for (auto step : {TemplateStep::Staged, TemplateStep::Placed}) {
        for (auto then : {Then::Retry, Then::Restart}) {
            SCOPED_TRACE(::testing::Message() << "step " << int(step) << " then " << int(then));
            fs::remove_all(m_dir / "projects");
            fs::remove(m_dir / "data/projects.json");
            auto destination = m_dir / "projects/paper";
            fs::create_directories(destination.parent_path());
            create_killed_at(m_test.backend, m_revision, destination, step);
            // Never a half-filled folder at the destination.
            EXPECT_EQ(fs::exists(destination), step == TemplateStep::Placed);
            if (then == Then::Retry) {
                auto created = create(destination.string());
                ASSERT_TRUE(created) << created.error();
                EXPECT_EQ(created->project.root, fs::canonical(destination));
                EXPECT_EQ(created->main_file, "main.tex");
            } else {
                testing::TestBackend restarted(m_dir.path());
            }
            bool made = then == Then::Retry || step == TemplateStep::Placed;
            EXPECT_EQ(registered(), made ? 1u : 0u);
            EXPECT_EQ(fs::exists(destination / "sections/intro.tex"), made);
            EXPECT_EQ(testing::names_in(destination.parent_path()),
                      made ? std::set<std::string>{"paper"} : std::set<std::string>{});
            EXPECT_EQ(testing::entry_with_prefix(m_dir / "data", "template-project-"), fs::path());
        }
    }
}

// The start-up's settle of a creation that a kill cut holds only the commands that can touch its
// destination: held at its first step, it lets another project's command, a project-free command
// and another folder's registration answer, while a retry of the creation and a registration of
// the destination wait for it; then the registration answers the project the killed run put in
// place, and the retry finds the destination taken.
TEST_F(TemplateProjectTest, TheStartUpSettleOfACutCreationHoldsOnlyItsDestination) {
    auto destination = m_dir / "projects/paper";
    fs::create_directories(destination.parent_path());
    write_text(m_dir / "near/main.tex", k_article_source);
    write_text(m_dir / "third/main.tex", k_article_source);
    // The retry and the registration name the destination by other spellings (a linked parent,
    // ".", "..", a trailing separator): each meets its gate all the same.
    fs::create_directories(m_dir / "projects/x");
    fs::create_directory_symlink(m_dir / "projects", m_dir / "alias");
    auto near = register_project(m_test.backend, m_dir / "near");
    ASSERT_TRUE(near) << near.error();
    create_killed_at(m_test.backend, m_revision, destination, TemplateStep::Placed);

    testing::Gate reached;
    testing::Gate release;
    set_start_up_step_hook([&](std::string_view step) {
        if (step != "template-destination")
            return;
        reached.open();
        release.wait_open();
    });
    struct RemoveHook {
        ~RemoveHook() { set_start_up_step_hook(nullptr); }
    } remove_hook;
    auto made = create_backend({m_dir / "data", m_dir / "home", m_dir / "temp"},
                               std::make_shared<testing::RecordingSink>(),
                               std::make_shared<ShellHostMessages>());
    ASSERT_TRUE(made) << made.error();
    Backend backend = *made;
    struct Release {
        testing::Gate& release;
        Backend backend;
        ~Release() {
            release.open();
            shutdown_backend(backend);
        }
    } release_at_end{release, backend};
    reached.wait_open();

    auto listed = backend_project_list(backend, near->id);
    EXPECT_TRUE(listed) << listed.error();
    auto templates = backend_template_list(backend);
    EXPECT_TRUE(templates) << templates.error();
    auto third = backend_project_register(backend, m_dir / "third");
    EXPECT_TRUE(third) << third.error();

    auto retry = std::async(std::launch::async, [&] {
        return backend_template_create_project(backend, "private:paper", m_revision,
                                               (m_dir / "alias/./paper/").string());
    });
    auto registration = std::async(std::launch::async, [&] {
        return backend_project_register(backend, m_dir / "projects/x/../paper/");
    });
    auto gate = template_destination_gate(fs::canonical(destination).native());
    EXPECT_TRUE(testing::eventually([&] { return start_up_gate_waiters(gate) == 2; }))
        << "the destination's own commands do not wait for its settle";
    release.open();
    // The settle has registered the project the killed run put in place: the registration
    // answers it, and the retry finds the destination taken, never half made.
    auto registered_there = registration.get();
    ASSERT_TRUE(registered_there) << registered_there.error();
    EXPECT_EQ(registered_there->root, fs::canonical(destination));
    EXPECT_TRUE(fs::exists(destination / "sections/intro.tex"));
    EXPECT_TRUE(testing::error_text(retry.get())
                    .starts_with("Cannot create project (destination must not exist)"));
    EXPECT_EQ(registered(), 3u);
    EXPECT_EQ(testing::entry_with_prefix(m_dir / "data", "template-project-"), fs::path());
}

// The destination's parent swapped for a link to an outside folder while the creation runs: the
// staging folder is made, filled and moved only in the parent as it was opened, the creation
// fails, and nothing of it is left in either folder; the outside folder is untouched.
TEST_F(TemplateProjectTest, AParentSwappedForALinkNeverReceivesTheTemplate) {
    struct Case {
        const char* name;
        bool after_copy; // else at TemplateStep::Staged, just before the move
    };
    for (const Case& c : {Case{"after the copy", true}, Case{"before the move", false}}) {
        SCOPED_TRACE(c.name);
        auto parent = m_dir / c.name / "projects";
        auto aside = m_dir / c.name / "aside";
        auto outside = m_dir / c.name / "outside";
        write_text(outside / "keep-me.txt", "outside\n");
        fs::create_directories(parent);
        auto before = testing::tree_snapshot(outside);
        auto swap = [&] { testing::swap_for_link(parent, aside, outside); };
        if (!c.after_copy)
            set_template_step_hook([&](TemplateStep step) {
                if (step == TemplateStep::Staged)
                    swap();
            });
        auto created = create((parent / "paper").string(),
                              c.after_copy ? AfterTemplateCopy(swap) : AfterTemplateCopy());
        set_template_step_hook(nullptr);
        ASSERT_FALSE(created) << created->project.root;
        if (c.after_copy) {
            EXPECT_EQ(created.error(), parent.string() + ": " + TreeWriter::k_moved_text);
        }
        EXPECT_EQ(testing::tree_snapshot(outside), before);
        EXPECT_TRUE(fs::is_empty(aside));
        EXPECT_EQ(registered(), 0u);
    }
}

// The destination's parent swapped for a link to an outside folder holding a folder of the
// destination's name, once the folder made here took its name and before it is registered: the
// outside folder is never registered, the creation fails naming the destination, and the folder
// it made is removed from the parent it held.
TEST_F(TemplateProjectTest, AFolderPutAtTheDestinationAfterTheMoveIsNeverRegistered) {
    auto parent = m_dir / "projects";
    auto aside = m_dir / "aside";
    auto outside = m_dir / "outside";
    write_text(outside / "paper/keep-me.txt", "outside\n");
    auto before = testing::tree_snapshot(outside);
    expect_refused_when_placed(parent, aside,
                               [&] { testing::swap_for_link(parent, aside, outside); });
    EXPECT_EQ(testing::tree_snapshot(outside), before);
}

// The destination's parent moved away once the folder made here took its name, nothing left at
// its path: the creation fails naming the destination, not with the system's bare text, nothing
// is registered, and the folder it made is removed from the parent it held.
TEST_F(TemplateProjectTest, AParentMovedAwayAfterTheMoveFailsNamingTheDestination) {
    auto parent = m_dir / "projects";
    auto aside = m_dir / "aside";
    expect_refused_when_placed(parent, aside, [&] { fs::rename(parent, aside); });
}

} // namespace
} // namespace quillora

/*
 * Checks the commands by which a page themes its window, opens another one and widens the set of
 * files it may reach. The commands run against a fake application and are judged by their answers
 * and by what it recorded: themes set, window specs asked for, and the paths its file scope then
 * allows. The folder tests use real folders and links in a temporary directory, because the scope
 * goes by where a path leads, not by its spelling. The last test uses the scope alone, without a
 * command.
 */
#include "shell/app_config.hpp"
#include "shell/commands/window_commands.hpp"
#include "tests/shell/fake_shell_app.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

namespace quillora::testing {
namespace {

TEST(WindowTheme, OnlyDarkInAnyCaseAndPaddingSelectsDark) {
    // Blanks are cut only at the ends and case is ignored; what remains must be exactly dark. So
    // "d ark" and "dark-blue" give Light, as does an empty text.
    struct Case {
        const char* text;
        WindowTheme expected;
    } cases[] = {
        {"dark", WindowTheme::Dark},       {" Dark ", WindowTheme::Dark},
        {"DARK", WindowTheme::Dark},       {"\tdark\n", WindowTheme::Dark},
        {"dark-blue", WindowTheme::Light}, {"night", WindowTheme::Light},
        {"", WindowTheme::Light},          {"light", WindowTheme::Light},
        {"d ark", WindowTheme::Light},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_window_theme(c.text), c.expected) << '"' << c.text << '"';
}

TEST(WindowTheme, CommandThemesTheCallingWindow) {
    auto app = std::make_shared<FakeApp>();
    // The window is passed only as the caller and is not in the application's map, so the theme
    // must reach it through the invocation.
    auto window = std::make_shared<FakeWindow>("main");
    EXPECT_TRUE(call_command(app, "set_native_window_theme", {{"theme", " DARK "}}, window).ok);
    EXPECT_TRUE(call_command(app, "set_native_window_theme", {{"theme", "night"}}, window).ok);
    // An unknown name such as night is no error: it sets Light, also on a window that was dark.
    EXPECT_EQ(window->themes, (std::vector{WindowTheme::Dark, WindowTheme::Light}));

    Answer missing = call_command(app, "set_native_window_theme", Json::object(), window);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, "invalid args `theme` for command `set_native_window_theme`: "
                             "command set_native_window_theme missing required key theme");
}

TEST(NewWindow, LabelIsMillisecondsSinceEpochAndZeroBeforeIt) {
    using namespace std::chrono;
    EXPECT_EQ(new_window_label(system_clock::time_point(milliseconds(1700000000123))),
              "window-1700000000123");
    // Five milliseconds before the epoch is clamped to 0; otherwise the label would carry a minus
    // sign.
    EXPECT_EQ(new_window_label(system_clock::time_point(milliseconds(-5))), "window-0");
}

TEST(NewWindow, CreatesHiddenRestoredWindowAndReportsARefusal) {
    auto app = std::make_shared<FakeApp>();
    Answer created = call_command(app, "create_new_window", Json::object());
    ASSERT_TRUE(created.ok) << created.value;
    EXPECT_EQ(created.value, nullptr);
    ASSERT_EQ(app->specs.size(), 1u);
    const WindowSpec& spec = app->specs[0];
    // The digits come from the clock, so only the prefix can be checked.
    EXPECT_TRUE(spec.label.starts_with("window-"));
    EXPECT_EQ(spec.page, "index.html");
    EXPECT_EQ(spec.title, "Quillora");
    EXPECT_EQ(spec.state, WindowState::Restored);
    EXPECT_EQ(std::tie(spec.width, spec.height, spec.min_width, spec.min_height),
              std::make_tuple(1400, 900, 800, 600));
    // The main window starts maximized, unlike the restored ones opened by the command.
    EXPECT_EQ(main_window_spec().state, WindowState::Maximized);
    EXPECT_EQ(main_window_spec().label, "main");

    // A host without windows refuses with its reason after the fixed prefix.
    class Headless final : public ShellApp {
        // Only this member has to be defined, so creating a window falls to the default of
        // ShellApp, which refuses.
        std::optional<Backend> managed_backend() const override { return std::nullopt; }
    };
    Answer refused = call_command(std::make_shared<Headless>(), "create_new_window", {});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Failed to create window: this host has no windows");
}

class AllowProjectDirectory : public ::testing::Test {
  protected:
    // Goes through the command and not straight to the scope, so the checks on the path take part.
    Answer allow(const std::string& root) {
        return call_command(app, "allow_project_directory", {{"rootPath", root}});
    }
    TempDir temp;
    // The fixture is built anew for each test, so no folder allowed in one test is still open in
    // the next.
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();
};

TEST_F(AllowProjectDirectory, RefusesWhatIsNotAnExistingFolderBelowTheRoot) {
    write_text(temp / "file.tex", "x");
    // The path that climbs by repeated .. steps ends at the root, whose parent is the root itself.
    // It is refused like a plain slash, so the check applies to the resolved path.
    struct Case {
        std::string root;
        std::string reason;
    } cases[] = {
        {(temp / "missing").string(),
         (temp / "missing").string() + ": No such file or directory (os error 2)"},
        {(temp / "file.tex").string(), (temp / "file.tex").string() + " is not a directory"},
        {"/", "the file-system root cannot be allowed"},
        {(temp / "..").string() + "/../../../..", "the file-system root cannot be allowed"},
        {"relative/folder", "relative/folder is not an absolute path"},
        {"", "the folder path is empty"},
    };
    for (const Case& c : cases) {
        Answer answer = allow(c.root);
        EXPECT_FALSE(answer.ok) << c.root;
        EXPECT_EQ(answer.value, "Failed to allow project directory: " + c.reason);
    }
    // After the six refusals nothing was added, not even the file that was named itself.
    EXPECT_FALSE(app->file_scope().allows(temp / "file.tex"));
}

TEST_F(AllowProjectDirectory, WidensTheScopeRecursivelyAndOnlyInsideTheCanonicalFolder) {
    std::filesystem::create_directories(temp / "project" / "chapters");
    std::filesystem::create_directories(temp / "outside");
    std::filesystem::create_directory_symlink(temp / "project", temp / "link");
    // The two links point opposite ways: link leads into the project and must work, while escape
    // lies inside it but leads out and must not.
    std::filesystem::create_directory_symlink(temp / "outside", temp / "project" / "escape");
    write_text(temp / "outside" / "secret.txt", "s");

    // Allowed under the link's name and with a trailing slash, yet the checks below ask for the
    // real folder, so the scope must store the resolved path.
    Answer answer = allow((temp / "link").string() + "/");
    ASSERT_TRUE(answer.ok) << answer.value;
    FileScope& scope = app->file_scope();
    EXPECT_TRUE(scope.allows(temp / "project"));
    EXPECT_TRUE(scope.allows(temp / "project" / "chapters" / "one.tex"));
    EXPECT_TRUE(scope.allows(temp / "link" / "main.tex"));
    // Neither folder nor file exists here: a path can be allowed before it is created, so the page
    // may write new files.
    EXPECT_TRUE(scope.allows(temp / "project" / "new" / "deeper" / "file.tex"));
    EXPECT_FALSE(scope.allows(temp / "project" / ".." / "outside" / "secret.txt"));
    EXPECT_FALSE(scope.allows(temp / "project" / "escape" / "secret.txt"));
    // Following escape leads to outside, its parent is temp, and the path ends at
    // outside/secret.txt. Cancelling escape against the .. as mere text would give
    // project/outside/secret.txt and wrongly allow it.
    EXPECT_FALSE(scope.allows(temp / "project" / "escape" / ".." / "outside" / "secret.txt"));
    // The steps after a missing folder still count: project/missing/../.. is temp, so this is the
    // outside folder.
    EXPECT_FALSE(scope.allows(temp / "project" / "missing" / ".." / ".." / "outside"));
    // Shares its first letters with project, so a comparison must go by whole path parts and not
    // by a text prefix.
    EXPECT_FALSE(scope.allows(temp / "projectile"));
    EXPECT_FALSE(scope.allows("project/main.tex"));
}

TEST(FileScope, ApplicationFoldersAllowTheirEntriesOrEverythingBelow) {
    TempDir temp;
    std::filesystem::create_directories(temp / "data" / "sub");
    FileScope scope;
    // FolderOnly covers the folder and its direct entries: projects.json is allowed, sub/file is
    // not.
    scope.allow_application_folder(temp / "data", ScopeDepth::FolderOnly);
    // This folder is never created. Unlike the project command, allowing an application folder
    // does not need it to exist.
    scope.allow_application_folder(temp / "cache", ScopeDepth::Recursive);
    EXPECT_TRUE(scope.allows(temp / "data"));
    EXPECT_TRUE(scope.allows(temp / "data" / "projects.json"));
    EXPECT_FALSE(scope.allows(temp / "data" / "sub" / "file"));
    EXPECT_TRUE(scope.allows(temp / "cache" / "a" / "b"));
    EXPECT_FALSE(scope.allows(temp / "other"));
}

} // namespace
} // namespace quillora::testing

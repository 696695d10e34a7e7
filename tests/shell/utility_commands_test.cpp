/*
 * Exercises the small helper commands: finding and starting editors, system information, log lines
 * from the page and the clipboard. Detection and the building of launch arguments are given a
 * finder made from a fixed set of names, so they do not depend on what the machine has installed.
 * Tests that need the real program search replace PATH, and in one case the current folder, around
 * a single command. Both belong to the whole process, so the saved values are put back before the
 * answer is checked.
 */
#include "shell/commands/utility_commands.hpp"
#include "shell/editors.hpp"
#include "tests/shell/fake_shell_app.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace quillora::testing {
namespace {

// The set is captured by value, so the finder stays usable after the argument is gone. A listed
// name such as code is found as /opt/bin/code, and no such file has to exist.
ExecutableFinder finder_of(std::set<std::string> installed) {
    return [installed](std::string_view name) -> std::optional<std::filesystem::path> {
        if (!installed.contains(std::string(name)))
            return std::nullopt;
        return std::filesystem::path("/opt/bin") / name;
    };
}

TEST(DetectEditors, ListsInstalledEditorsInTableOrder) {
    EXPECT_TRUE(detect_editors(finder_of({})).empty());
    auto only_code = detect_editors(finder_of({"code"}));
    ASSERT_EQ(only_code.size(), 1u);
    EXPECT_EQ(only_code[0].id, "vscode");
    EXPECT_EQ(only_code[0].name, "VS Code");
    // The finder is asked for program names while ids come back: code gives vscode and subl gives
    // sublime. The expected order is neither the one written here nor an alphabetical one.
    auto all = detect_editors(finder_of({"subl", "zed", "code", "cursor"}));
    std::vector<std::string> ids;
    for (const auto& entry : all)
        ids.push_back(entry.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"cursor", "vscode", "zed", "sublime"}));
}

TEST(DetectEditors, CommandAnswersIdAndNameObjects) {
    TempDir temp;
    write_text(temp / "bin" / "zed", "#!/bin/sh\n");
    // Gives the file the execute permission that a program search looks for.
    std::filesystem::permissions(temp / "bin" / "zed", std::filesystem::perms::owner_all);
    // The null check is needed because a string cannot be built from a null pointer. The value is
    // copied since setenv may invalidate what getenv returned.
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (temp / "bin").c_str(), 1);
    Answer answer = call_command(std::make_shared<FakeApp>(), "detect_editors", Json::object());
    ::setenv("PATH", saved.c_str(), 1);
    ASSERT_TRUE(answer.ok);
    // PATH named only the temporary bin folder, so editors installed on the machine cannot show up
    // here.
    EXPECT_EQ(answer.value.dump(), R"([{"id":"zed","name":"Zed"}])");
}

TEST(EditorLaunch, BuildsTheSameArgumentsForEveryEditor) {
    struct Case {
        std::string editor;
        std::optional<std::string> file;
        std::optional<std::uint32_t> line;
        std::vector<std::string> arguments;
    } cases[] = {
        {"vscode", "main.tex", 12, {"/p", "-g", "/p/main.tex:12"}},
        {"zed", "main.tex", 12, {"/p", "-g", "/p/main.tex:12"}},
        {"sublime", "sub/ch.tex", 0, {"/p", "-g", "/p/sub/ch.tex:0"}},
        {"cursor", "main.tex", std::nullopt, {"/p", "/p/main.tex"}},
        {"vscode", std::nullopt, 12, {"/p"}},
        {"vscode", "/elsewhere/x.tex", std::nullopt, {"/p", "/elsewhere/x.tex"}},
    };
    for (const Case& c : cases) {
        // The finder knows only code, yet the other editors succeed too: building the arguments
        // does not require the program to be found.
        auto launch = editor_launch(c.editor, "/p", c.file, c.line, finder_of({"code"}));
        ASSERT_TRUE(launch) << launch.error();
        EXPECT_EQ(launch->arguments, c.arguments) << c.editor;
    }
    EXPECT_EQ(editor_launch("vscode", "/p", {}, {}, finder_of({"code"}))->program, "/opt/bin/code");
    // A program that is not found keeps its bare name, so its absence shows only when it is
    // started.
    EXPECT_EQ(editor_launch("zed", "/p", {}, {}, finder_of({}))->program, "zed");
}

TEST(EditorLaunch, RefusesUnknownEditorsAndOptionLikeOrRelativePaths) {
    // Editors are matched by exact id: code is a program name and VSCode differs in case, so both
    // are refused. A path with a leading dash could be taken for an option by the editor.
    struct Case {
        std::string editor;
        std::string project;
        std::optional<std::string> file;
        std::string message;
    } cases[] = {
        {"code", "/p", {}, "Unknown editor: code"},
        {"VSCode", "/p", {}, "Unknown editor: VSCode"},
        {"vscode", "-p", {}, "Project path must be absolute: -p"},
        {"vscode", "--new-window", {}, "Project path must be absolute: --new-window"},
        {"vscode", "p", {}, "Project path must be absolute: p"},
        {"vscode", "", {}, "Project path must be absolute: "},
        {"vscode", "/p", "--goto", "Refusing a file path that begins with \"-\": --goto"},
    };
    for (const Case& c : cases) {
        auto launch = editor_launch(c.editor, c.project, c.file, 3, finder_of({"code"}));
        ASSERT_FALSE(launch) << c.editor << " " << c.project;
        EXPECT_EQ(launch.error(), c.message);
    }
}

TEST(OpenInEditor, StartsTheProgramWithItsArgumentsAndDoesNotWait) {
    TempDir temp;
    auto script = temp / "editor";
    auto record = temp / "args.txt";
    // The script writes one argument per line to args.tmp and then renames it, so args.txt appears
    // only when complete and the test cannot read half of it.
    write_text(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                           (temp / "args.tmp").string() + "\"\nmv \"" +
                           (temp / "args.tmp").string() + "\" \"" + record.string() + "\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // The arguments contain shell syntax and must arrive unchanged, which they would not if a
    // shell expanded them.
    EditorLaunch launch{"Zed", script.string(), {"/p; rm -rf /", "-g", "/p/$(x).tex:3"}};
    ASSERT_TRUE(start_editor(launch));
    // The launch does not wait for the program, so the record is polled for, up to 30 seconds.
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(record); },
                                    std::chrono::seconds(30)));
    EXPECT_EQ(read_text(record), "/p; rm -rf /\n-g\n/p/$(x).tex:3\n");
}

TEST(OpenInEditor, ReportsAProgramThatCannotStart) {
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", "/nonexistent-quillora", 1);
    Answer answer = call_command(std::make_shared<FakeApp>(), "open_in_editor",
                                 {{"editorId", "zed"}, {"projectPath", "/tmp"}});
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_FALSE(answer.ok);
    // The message uses the display name, not the id. A failed start still reaches the caller
    // although a started editor is not waited for.
    EXPECT_EQ(answer.value, "Failed to open Zed: No such file or directory (os error 2)");

    // The line number is unsigned, so -1 is refused as a bad argument instead of being wrapped to
    // a large number.
    Answer bad_line = call_command(std::make_shared<FakeApp>(), "open_in_editor",
                                   {{"editorId", "zed"}, {"projectPath", "/tmp"}, {"line", -1}});
    EXPECT_FALSE(bad_line.ok);
    EXPECT_TRUE(bad_line.value.get<std::string>().starts_with(
        "invalid args `line` for command `open_in_editor`: "));
}

TEST(OpenInEditor, NeverStartsAProgramFromTheCurrentFolder) {
    TempDir temp;
    write_text(temp / "zed", "#!/bin/sh\ntouch \"" + (temp / "started").string() + "\"\n");
    std::filesystem::permissions(temp / "zed", std::filesystem::perms::owner_all);
    auto saved_folder = std::filesystem::current_path();
    std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::filesystem::current_path(temp.path());
    ::setenv("PATH", ".::bin", 1);
    // PATH now holds a dot and an empty entry, which both mean the current folder, and the
    // relative bin. None of them may lead to the zed script lying there.
    Answer answer = call_command(std::make_shared<FakeApp>(), "open_in_editor",
                                 {{"editorId", "zed"}, {"projectPath", temp.path().string()}});
    ::setenv("PATH", saved_path.c_str(), 1);
    std::filesystem::current_path(saved_folder);
    EXPECT_EQ(answer.value, "Failed to open Zed: No such file or directory (os error 2)");
    // A script started by mistake would run on its own, so it gets time to leave its marker before
    // the test looks for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(std::filesystem::exists(temp / "started"));
}

TEST(UtilityCommands, SystemInfoLogLinesAndClipboard) {
    auto app = std::make_shared<FakeApp>();
    Answer info = call_command(app, "get_system_info", Json::object());
    ASSERT_TRUE(info.ok);
    // Compared as text, so the order of the keys counts too.
    EXPECT_EQ(system_info_json(),
              R"({"os":"linux","os_version":"unknown","arch":"x86_64","app_version":"1.7.0"})");

    ::testing::internal::CaptureStderr();
    Answer logged = call_command(app, "js_log", {{"msg", "hello [x] ü"}});
    std::string written = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(logged.ok);
    // A command without a result answers JSON null.
    EXPECT_EQ(logged.value, nullptr);
    EXPECT_EQ(written, "[js] hello [x] ü\n");
    // A message that could end the line early or forge another is written with escapes.
    ::testing::internal::CaptureStderr();
    // The newline becomes a backslash and an n, and other control bytes become hex escapes. The
    // backslash itself is doubled, so a typed escape stays distinct from a made one. The ü above
    // passes unescaped.
    logged = call_command(app, "js_log", {{"msg", "a\nb\\c\x01\x7f"}});
    written = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(logged.ok);
    EXPECT_EQ(written, "[js] a\\nb\\\\c\\x01\\x7f\n");

    Answer clipboard = call_command(app, "read_clipboard_file_paths", Json::object());
    EXPECT_TRUE(clipboard.ok);
    // With no files on the clipboard the answer is an empty list, neither null nor an error.
    EXPECT_EQ(clipboard.value, Json::array());
}

} // namespace
} // namespace quillora::testing

// The page calls the shell's own facilities in a real window under Xvfb (the probe's facility
// scenario, one window session per part): files, paths, the application and events, windows and
// web views, opening with the system, bad arguments, dialogs, menus, tray icons and images.

#include "tests/shell/probe_run.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace quillora::testing {
namespace {

// The page calls the shell's own facilities, in a window session per part (the probe's `mode`);
// effects are read back from the disk, the X server (xprop, xwininfo) and a fake xdg-open.
ProbeRun run_facility_probe(const TempDir& temp, const std::string& mode) {
    std::filesystem::create_directories(temp / "bin");
    // The desktop's data folders without their applications: no program is registered for
    // any link or file type, so the fake xdg-open is what opens them.
    std::filesystem::create_directories(temp / "no-applications");
    for (const char* folder : {"mime", "icons", "glib-2.0", "themes"})
        std::filesystem::create_directory_symlink(std::filesystem::path("/usr/share") / folder,
                                                  temp / "no-applications" / folder);
    write_text(temp / "bin" / "xdg-open",
               "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" >> \"$OPEN_LOG\"\necho >> \"$OPEN_LOG\"\n"
               "case \"$1\" in mailto:fail*) exit 3;; esac\nexit 0\n");
    std::filesystem::permissions(temp / "bin" / "xdg-open", std::filesystem::perms::owner_all);
    std::string env = "PATH='" + (temp / "bin").string() + ":" + std::getenv("PATH") +
                      "' OPEN_LOG='" + (temp / "open.log").string() + "' XDG_DATA_DIRS='" +
                      (temp / "no-applications").string() + "' GTK_USE_PORTAL=0";
    return run_probe(temp, mode, env);
}

TEST(RealWindow, ThePageCallsTheShellsOwnFacilities) {
    TempDir temp;
    ProbeRun run = run_facility_probe(temp, "facilities");
    SCOPED_TRACE("stderr:\n" + run.stderr_text + "\nreport: " + run.report.dump(2));
    ASSERT_TRUE(run.report.is_object());
    const Json& r = run.report;
    EXPECT_FALSE(r.contains("probeError"));
    EXPECT_EQ(r["mainReady"], true);
    EXPECT_EQ(r["allow"], nullptr);
    const std::filesystem::path project = temp / "out" / "project";
    const Json ok_null = {{"ok", nullptr}};

    // Files: written through a temporary file, read back, copied, renamed, removed; nothing
    // outside the scope.
    const Json& fs = r["fs"];
    EXPECT_EQ(fs["write"], ok_null);
    EXPECT_EQ(read_text(project / "notes.txt"), "one\ntwo");
    EXPECT_EQ(fs["lines"]["ok"], Json::array({"one", "two"}));
    EXPECT_EQ(fs["readBytes"], Json::array({1, 2, 255}));
    EXPECT_EQ(fs["copy"], ok_null);
    EXPECT_EQ(fs["rename"], ok_null);
    EXPECT_EQ(fs["dir"],
              Json::array({"data.bin", "link-out.txt", "main.tex", "notes.txt", "renamed.txt"}));
    EXPECT_EQ(fs["remove"], ok_null);
    EXPECT_FALSE(std::filesystem::exists(project / "renamed.txt"));
    EXPECT_EQ(fs["outside"]["error"],
              "forbidden path: " + (temp / "out" / "outside" / "stolen.txt").string());
    EXPECT_FALSE(std::filesystem::exists(temp / "out" / "outside" / "stolen.txt"));
    EXPECT_EQ(fs["linkOut"]["error"], "forbidden path: " + (project / "link-out.txt").string());
    EXPECT_TRUE(fs["escape"]["error"].get<std::string>().starts_with("forbidden path: "));

    // Paths, the application and events.
    const Json& app = r["pathsAndApp"];
    EXPECT_EQ(app["join"], "/a/c.tex");
    EXPECT_EQ(app["basename"], "c");
    EXPECT_EQ(app["home"], (temp / "home").string());
    EXPECT_EQ(app["version"], "1.7.0");
    EXPECT_EQ(app["identifier"], "com.quillora.app");
    EXPECT_EQ(app["bundle"], nullptr);
    EXPECT_TRUE(app["shell"].get<std::string>().starts_with("GTK 3.")) << app["shell"];
    EXPECT_EQ(app["multiple"], true);
    EXPECT_EQ(app["register"], ok_null);
    EXPECT_EQ(app["emit"], ok_null);
    EXPECT_EQ(app["emitTo"], ok_null);
    EXPECT_EQ(app["emitToNobody"]["error"], "window not found: nobody");
    EXPECT_EQ(app["unlisten"], ok_null);
    EXPECT_EQ(r["heard"], Json::array({1, 2}));

    // Windows: what the page reads matches what the X server shows.
    const Json& w = r["window"];
    EXPECT_EQ(w["setTitle"], ok_null);
    EXPECT_EQ(w["title"]["ok"], "Quillora probe main");
    EXPECT_EQ(r["xMain"]["name"], "WM_NAME(STRING) = \"Quillora probe main\"\n");
    EXPECT_EQ(w["theme"]["ok"], "dark");
    EXPECT_EQ(w["is_visible"]["ok"], true);
    EXPECT_EQ(w["is_always_on_top"]["ok"], false);
    EXPECT_EQ(w["is_decorated"]["ok"], true);
    EXPECT_EQ(w["is_resizable"]["ok"], true);
    EXPECT_EQ(w["is_closable"]["ok"], true);
    EXPECT_EQ(w["is_fullscreen"]["ok"], false);
    EXPECT_EQ(w["is_minimized"]["ok"], false);
    for (const char* query :
         {"is_enabled", "is_focused", "is_maximizable", "is_maximized", "is_minimizable"})
        EXPECT_TRUE(w[query]["ok"].is_boolean()) << query;
    EXPECT_EQ(w["scale_factor"]["ok"], 1);
    EXPECT_EQ(w["inner_size"]["ok"],
              Json({{"width", r["xMain"]["width"]}, {"height", r["xMain"]["height"]}}));
    EXPECT_EQ(w["inner_position"]["ok"], Json({{"x", r["xMain"]["x"]}, {"y", r["xMain"]["y"]}}));
    EXPECT_TRUE(w["outer_size"]["ok"].contains("width"));
    EXPECT_TRUE(w["outer_position"]["ok"].contains("x"));
    Json screen = {{"width", 1600}, {"height", 1000}};
    ASSERT_EQ(w["available_monitors"]["ok"].size(), 1u);
    EXPECT_EQ(w["available_monitors"]["ok"][0]["size"], screen);
    EXPECT_EQ(w["primary_monitor"]["ok"]["size"], screen);
    EXPECT_EQ(w["current_monitor"]["ok"]["size"], screen);
    EXPECT_EQ(w["monitorAt"]["ok"]["size"], screen);
    EXPECT_EQ(w["monitorAway"], ok_null);
    EXPECT_TRUE(w["cursor_position"]["ok"].contains("x"));
    EXPECT_EQ(w["get_all_windows"]["ok"], Json::array({"main"}));
    EXPECT_EQ(w["activity_name"]["error"],
              "activity_name: windows have an activity only on Android, not on Linux");
    EXPECT_EQ(w["scene_identifier"]["error"],
              "scene_identifier: windows have a scene only on iOS, not on Linux");
    EXPECT_EQ(w["create"], ok_null);
    EXPECT_EQ(w["createForeign"]["error"],
              "only the application's own pages (quillora://app/) may be opened, not "
              "https://example.com/");
    EXPECT_TRUE(
        w["createDuplicate"]["error"].get<std::string>().starts_with("Failed to create window: "));
    EXPECT_EQ(w["webviews"]["ok"], Json::parse(R"([{"label":"main","windowLabel":"main"},
                                                   {"label":"extra","windowLabel":"extra"}])"));
    EXPECT_EQ(r["extraReady"], true);
    EXPECT_EQ(r["xExtra"]["width"], 900);
    EXPECT_EQ(r["xExtra"]["height"], 700);
    const Json& extra = r["extraOps"];
    for (const char* op : {"maximize", "toggle_maximize", "internal_toggle_maximize", "minimize",
                           "start_dragging", "show", "set_focus"})
        EXPECT_EQ(extra[op], ok_null) << op;
    EXPECT_EQ(extra["sizeOfMissing"]["error"], "window not found: nobody");
    EXPECT_EQ(extra["zoom"], ok_null);
    EXPECT_EQ(extra["widthAfter"].get<int>() * 2, extra["widthBefore"].get<int>());
    EXPECT_TRUE(extra["zoomZero"].contains("error"));
    EXPECT_EQ(extra["viewPosition"]["ok"], Json({{"x", 0}, {"y", 0}}));
    EXPECT_EQ(extra["viewSize"]["ok"], extra["size"]["ok"]);
    EXPECT_EQ(extra["devtoolsOpen"], ok_null);
    EXPECT_EQ(extra["devtoolsClose"], ok_null);
    EXPECT_EQ(r["closeExtra"]["close"], ok_null);
    EXPECT_EQ(r["labelsAfterClose"], Json::array({"main"}));

    // Opening with the system: xdg-open got exactly one argument each time, never an option.
    const Json& o = r["opener"];
    EXPECT_EQ(o["url"], ok_null);
    EXPECT_EQ(o["path"], ok_null);
    EXPECT_EQ(o["script"]["error"], "Failed to open javascript:alert(1): only http, https, mailto "
                                    "and file links are opened");
    EXPECT_EQ(o["option"]["error"],
              "Failed to open --help: only http, https, mailto and file links are opened");
    EXPECT_EQ(o["relative"]["error"],
              "Failed to open main.tex: only an existing absolute path is opened");
    EXPECT_TRUE(o["missing"]["error"].get<std::string>().ends_with(
        "only an existing absolute path is opened"));
    EXPECT_TRUE(o["failing"]["error"].get<std::string>().starts_with(
        "Failed to open mailto:fail@example.com: xdg-open: "))
        << o["failing"];
    EXPECT_EQ(read_text(temp / "open.log"), "1|https://example.com/a?b=1|\n1|" +
                                                (project / "main.tex").string() +
                                                "|\n1|mailto:fail@example.com|\n");

    // Every bad call was answered with a message, and the application went on answering.
    const Json& bad = r["badArguments"];
    for (const auto& answer : bad["answers"])
        EXPECT_TRUE(answer[1].contains("error") && answer[1]["error"].is_string()) << answer;
    EXPECT_EQ(bad["answers"].back()[1]["error"], "Command plugin:nothing|here not found");
    EXPECT_EQ(bad["stillAnswers"], Json({{"ok", "1.7.0"}}));
    // A message nested deeper than 512 levels is refused before it is used; the shallower
    // ones are answered. The depth counts the message object itself.
    ASSERT_EQ(bad["nesting"].size(), 8u) << bad["nesting"];
    for (const auto& row : bad["nesting"]) {
        SCOPED_TRACE(row.dump().substr(0, 200));
        if (row[1].get<int>() <= 512)
            EXPECT_EQ(row[2], Json({{"ok", true}, {"value", "1.7.0"}}));
        else
            EXPECT_EQ(row[2], Json({{"ok", false}, {"error", "invalid command message"}}));
    }
    EXPECT_EQ(r["exitCode"], 0);
    EXPECT_EQ(run.exit_code, 0);
}

// What every facility session shows besides its own part: the page was ready, the project's
// folder allowed, no scenario error, and the application ended by itself with exit status 0.
void expect_a_whole_facility_session(const ProbeRun& run) {
    const Json& r = run.report;
    EXPECT_FALSE(r.contains("probeError"));
    EXPECT_EQ(r["mainReady"], true);
    EXPECT_EQ(r["allow"], nullptr);
    EXPECT_EQ(r["exitCode"], 0);
    EXPECT_EQ(run.exit_code, 0);
}

// The dialogs, and the menus with the trays that use them, run in window sessions of their own:
// in one session they took over a minute on a loaded machine.
TEST(RealWindow, ThePageCallsTheShellsDialogs) {
    TempDir temp;
    ProbeRun run = run_facility_probe(temp, "facilities-dialogs");
    SCOPED_TRACE("stderr:\n" + run.stderr_text + "\nreport: " + run.report.dump(2));
    ASSERT_TRUE(run.report.is_object());
    expect_a_whole_facility_session(run);
    const Json& r = run.report;
    const std::filesystem::path project = temp / "out" / "project";
    const Json ok_null = {{"ok", nullptr}};

    // Dialogs answered from outside; Escape is "nothing chosen"; a closed window's dialog goes.
    const Json& d = r["dialogs"];
    EXPECT_EQ(d["chooseStatus"], "ok");
    EXPECT_EQ(d["open"], Json({{"ok", (project / "main.tex").string()}}));
    EXPECT_EQ(d["saveStatus"], "ok");
    EXPECT_EQ(d["save"], Json({{"ok", (project / "saved.pdf").string()}}));
    EXPECT_EQ(d["escapeStatus"], "ok");
    EXPECT_EQ(d["openEscaped"], ok_null);
    EXPECT_EQ(d["buttonStatus"], "ok");
    EXPECT_EQ(d["messageCancel"], Json({{"ok", "Cancel"}}));
    EXPECT_EQ(d["messageEscapeStatus"], "ok");
    EXPECT_EQ(d["messageEscaped"], ok_null);
    EXPECT_EQ(d["badKind"]["v"]["error"], "message: unknown kind `shout` (info, warning or error)");
    EXPECT_EQ(d["badKind"]["w"]["error"], "open: `filters` must be a list of {name, extensions}");
    EXPECT_EQ(d["doomedReady"], true);
    EXPECT_EQ(d["openBeforeClose"], 1);
    EXPECT_EQ(d["openAfterClose"], 0);
    EXPECT_EQ(d["labelsAfterClose"], Json::array({"main"}));
}

TEST(RealWindow, ThePageCallsTheShellsMenusAndTrays) {
    TempDir temp;
    ProbeRun run = run_facility_probe(temp, "facilities-menus");
    SCOPED_TRACE("stderr:\n" + run.stderr_text + "\nreport: " + run.report.dump(2));
    ASSERT_TRUE(run.report.is_object());
    expect_a_whole_facility_session(run);
    const Json& r = run.report;
    const std::filesystem::path project = temp / "out" / "project";
    const Json ok_null = {{"ok", nullptr}};

    // Menus: the model answers, the window shows it as a menu bar, an item sends its event.
    const Json& m = r["menus"];
    EXPECT_EQ(m["prepend"], ok_null);
    ASSERT_EQ(m["items"].size(), 4u);
    EXPECT_EQ(m["items"][0]["kind"], "Predefined");
    EXPECT_EQ(m["items"][1]["id"], "save");
    EXPECT_EQ(m["get"][1], "Check");
    EXPECT_EQ(m["selfCycle"]["error"], "a menu cannot contain itself");
    EXPECT_EQ(m["menuInMenu"]["error"], "a menu cannot be an item of another menu; use a submenu");
    EXPECT_EQ(m["removeAt"][1], "Predefined");
    EXPECT_EQ(m["insert"], ok_null);
    EXPECT_EQ(m["remove"], ok_null);
    EXPECT_EQ(m["text"], "Save All");
    EXPECT_EQ(m["enabled"], false);
    EXPECT_EQ(m["checked"], false);
    EXPECT_EQ(m["checkOnPlain"]["error"], "set_checked: only a check item has a check mark");
    EXPECT_EQ(m["badAccelerator"]["error"], "invalid accelerator `Hyper+Q`");
    EXPECT_EQ(m["accelerator"], ok_null);
    EXPECT_EQ(m["setIcon"], ok_null);
    EXPECT_EQ(m["windowMenu"], ok_null);
    EXPECT_EQ(m["viewBefore"]["y"], 0);
    EXPECT_GT(m["viewAfter"]["y"].get<int>(), 0);
    EXPECT_EQ(m["appMenu"], ok_null);
    EXPECT_EQ(m["popup"], ok_null);
    EXPECT_EQ(m["defaultItems"], Json::array({"_File", "_Edit", "_Window"}));
    EXPECT_EQ(r["popupEscape"], "ok");
    EXPECT_EQ(r["activate"], "ok");
    EXPECT_EQ(r["menuEvents"], Json::array({{{"id", "save"}}}));

    // Tray icons keep their state without a tray host; images go in and come out as pixels.
    const Json& t = r["traysAndImages"];
    EXPECT_EQ(t["size"], Json({{"width", 1}, {"height", 1}}));
    EXPECT_EQ(t["rgba"], Json::array({255, 0, 0, 255}));
    EXPECT_EQ(t["badPixels"]["error"], "image: 3 bytes are not the RGBA pixels of 1 by 1");
    EXPECT_EQ(t["fromPathSize"], Json({{"width", 3}, {"height", 2}}));
    EXPECT_EQ(t["fromBytesSize"], Json({{"width", 3}, {"height", 2}}));
    EXPECT_TRUE(
        t["notAnImage"]["error"].get<std::string>().starts_with("the image cannot be read: "));
    EXPECT_EQ(t["fromOutside"]["error"], "forbidden path: /etc/hostname");
    EXPECT_EQ(t["trayId"], "main-tray");
    EXPECT_EQ(t["duplicate"]["error"], "a tray icon with id `main-tray` exists");
    for (const char* change : {"setTooltip", "setTitle", "setVisible", "setTemplate", "setLeft",
                               "setTempDir", "setIcon", "setMenu", "removeById", "close"})
        EXPECT_EQ(t[change], ok_null) << change;
    EXPECT_EQ(t["tempDirOutside"]["error"], "forbidden path: /tmp");
    const Json& state = t["state"];
    EXPECT_EQ(state["id"], "main-tray");
    EXPECT_EQ(state["title"], "Q");
    EXPECT_EQ(state["tooltip"], "Busy");
    EXPECT_EQ(state["visible"], false);
    EXPECT_EQ(state["iconAsTemplate"], true);
    EXPECT_EQ(state["showMenuOnLeftClick"], false);
    EXPECT_EQ(state["menu"], nullptr);
    EXPECT_EQ(state["tempDirPath"], (project / "icons").string());
    ASSERT_TRUE(state["icon"].is_string());
    EXPECT_TRUE(state["icon"].get<std::string>().starts_with((project / "icons").string()));
    EXPECT_EQ(t["afterRemove"], nullptr);
    EXPECT_TRUE(t["closedSize"]["error"].get<std::string>().starts_with("image not found: "));
    EXPECT_TRUE(t["closeTwice"]["error"].get<std::string>().starts_with("resource not found: "));
}

} // namespace
} // namespace quillora::testing

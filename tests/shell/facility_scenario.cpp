// The page calls the shell's own facilities in a real window: files within the scope, paths,
// the application and events, windows and web views, dialogs answered from outside, opening with
// the system (a fake xdg-open on PATH), menus, tray icons and images. What the X server shows is
// read back with xprop and xwininfo.

#include "tests/shell/probe_scenario.hpp"

#include <fstream>

namespace quillora {

namespace {

// Evaluated inside a page. The && keeps the expression falsy, instead of throwing, while
// quilloraPage does not exist yet, so it can be polled from the moment a window opens.
const char* k_ready = "window.quilloraPage && window.quilloraPage.ready";

// The body of a page script with `call(name, args)`: {ok: value} or {error: message}.
std::string page_script(const std::string& body) {
    // The pieces are joined without line breaks, so a body must end each statement with a
    // semicolon and cannot hold a // comment. A refusal inside `call` becomes a recorded {error}
    // and the script goes on. A rejected await made directly on q is not caught: it ends the
    // script before `return r`, and every result gathered so far is lost.
    return "const q = window.__QUILLORA__;"
           "const call = async (name, args) => { try { return {ok: await q.invoke(name, args)}; }"
           " catch (error) { return {error}; } };"
           "const r = {};" +
           body + "return r;";
}

// Dumping the path as JSON gives a quoted and escaped literal that JavaScript reads as the same
// string. The result is therefore spliced into scripts without quotes of its own: a path /tmp/a"b
// arrives as "/tmp/a\"b".
std::string js(const std::filesystem::path& path) {
    return Json(path.string()).dump();
}

// The stream is a temporary, so it is flushed and closed by the end of the statement and the page
// can read the whole file straight away. Existing content is replaced. No directory is created
// here, so the parent has to exist.
void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The X server's view of the window titled `title`: geometry from xwininfo, properties from xprop.
Json x_window(const std::string& title) {
    // The title is put between single quotes for the command line, so it must not contain one.
    // Error output is merged in, so for an unknown title the text holds the message and none of
    // the keys looked up below.
    std::string info = command_output("xwininfo -name '" + title + "' 2>&1");
    auto number = [&](const std::string& key) -> Json {
        auto at = info.find(key);
        // A missing key gives null, which keeps "no such window" apart from a true 0. For "Width:
        // 900" the pointer lands just after the colon; atoi skips the blank, reads 900 and stops
        // at the line end.
        if (at == std::string::npos)
            return nullptr;
        return std::atoi(info.c_str() + at + key.size());
    };
    Json window = {{"x", number("Absolute upper-left X:")},
                   {"y", number("Absolute upper-left Y:")},
                   {"width", number("Width:")},
                   {"height", number("Height:")}};
    // Kept as the raw xprop output, property name and quotes included, or the error text when no
    // window matches.
    window["name"] = command_output("xprop -name '" + title + "' WM_NAME 2>&1");
    return window;
}

// Relies on run_facilities having created project with its link-out.txt, and the outside directory
// with secret.txt, and having asked for access to project alone.
void files_paths_and_app(Scenario& s, Json& report, const std::filesystem::path& out) {
    std::filesystem::path project = out / "project";
    // The steps build on each other: notes.txt is written, read as lines, copied to copy.txt and
    // renamed to renamed.txt. The listing comes before the removal, so it can show renamed.txt in
    // place of copy.txt. The doubled backslash leaves \n for JavaScript to turn into a line break,
    // which makes two lines. The last three calls try to leave the project by a direct path,
    // through a symbolic link, and through a ".." that the path operator keeps as it is instead of
    // folding it away.
    report["fs"] = s.script(
        "main", page_script("r.write = await call('plugin:fs|write_text_file', {path: " +
                            js(project / "notes.txt") +
                            ", data: 'one\\ntwo'});"
                            "r.lines = await call('plugin:fs|read_text_file_lines', {path: " +
                            js(project / "notes.txt") +
                            "});"
                            "r.bytes = await call('plugin:fs|write_file', {path: " +
                            js(project / "data.bin") +
                            ", data: new Uint8Array([1, 2, 255])});"
                            "r.readBytes = Array.from(await q.fs.readFile({path: " +
                            js(project / "data.bin") +
                            "}));"
                            "r.copy = await call('plugin:fs|copy_file', {fromPath: " +
                            js(project / "notes.txt") + ", toPath: " + js(project / "copy.txt") +
                            "});"
                            "r.rename = await call('plugin:fs|rename', {oldPath: " +
                            js(project / "copy.txt") + ", newPath: " + js(project / "renamed.txt") +
                            "});"
                            "r.dir = (await call('plugin:fs|read_dir', {path: " +
                            js(project) +
                            "})).ok.map(e => e.name);"
                            "r.remove = await call('plugin:fs|remove', {path: " +
                            js(project / "renamed.txt") +
                            "});"
                            "r.outside = await call('plugin:fs|write_text_file', {path: " +
                            js(out / "outside" / "stolen.txt") +
                            ", data: 'x'});"
                            "r.linkOut = await call('plugin:fs|read_text_file', {path: " +
                            js(project / "link-out.txt") +
                            "});"
                            "r.escape = await call('plugin:fs|read_text_file', {path: " +
                            js(project / ".." / "outside" / "secret.txt") + "});"));
    // The received payloads go into an array on window, because r and the other constants vanish
    // when the script returns while events may still be on their way. The listener is in place
    // before anything is emitted. The later unlisten uses the id from the separate q.event.listen
    // call, not the callback registered through q.listen.
    report["pathsAndApp"] = s.script(
        "main",
        page_script("r.join = await q.path.join({paths: ['/a', 'b', '..', 'c.tex']});"
                    "r.basename = await q.path.basename({path: '/a/c.tex', ext: 'tex'});"
                    "r.home = await q.path.resolveDirectory({directory: 'home'});"
                    "r.version = await q.app.version();"
                    "r.identifier = await q.app.identifier();"
                    "r.bundle = await q.app.bundleType();"
                    "r.shell = await q.app.shellVersion();"
                    "r.multiple = await q.app.supportsMultipleWindows();"
                    "r.register = await call('plugin:app|register_listener', {event: 'back'});"
                    "r.remove = await call('plugin:app|remove_listener', {event: 'back'});"
                    "window.heardProbe = [];"
                    "q.listen('probe-event', (e) => window.heardProbe.push(e.payload));"
                    "r.listenId = await q.event.listen({event: 'probe-event'});"
                    "r.emit = await call('plugin:event|emit', {event: 'probe-event', payload: 1});"
                    "r.emitTo = await call('plugin:event|emit_to', {target: 'main', event: "
                    "'probe-event', payload: 2});"
                    "r.emitToNobody = await call('plugin:event|emit_to', {target: 'nobody', "
                    "event: 'probe-event'});"
                    "r.unlisten = await call('plugin:event|unlisten', {event: 'probe-event', "
                    "eventId: r.listenId});"));
    // Two events are expected: payload 1 from emit and payload 2 from emit_to with target main.
    // The one sent to 'nobody' is not counted. Delivery may lag behind the script, hence the wait,
    // and a timeout leaves a text in the report instead of a missing entry.
    report["heard"] = s.wait_for("main", "window.heardProbe.length === 2", 60s)
                          ? s.script("main", "return window.heardProbe;")
                          : Json("not heard");
}

// Works from two pages: main renames itself and creates the extra window, extra then runs
// operations on itself, and main finally closes it. The titles set on the way are what x_window
// searches for, so they must match in both places.
void windows_and_web_views(Scenario& s, Json& report) {
    // Each name is both the end of a command and the key of its result: "title" becomes r['title']
    // = await call('plugin:window|title'). Adding a query here is enough to get it into the
    // report.
    const std::string queries[] = {"is_always_on_top",
                                   "is_closable",
                                   "is_decorated",
                                   "is_enabled",
                                   "is_focused",
                                   "is_fullscreen",
                                   "is_maximizable",
                                   "is_maximized",
                                   "is_minimizable",
                                   "is_minimized",
                                   "is_resizable",
                                   "is_visible",
                                   "title",
                                   "theme",
                                   "scale_factor",
                                   "inner_position",
                                   "inner_size",
                                   "outer_position",
                                   "outer_size",
                                   "current_monitor",
                                   "primary_monitor",
                                   "available_monitors",
                                   "get_all_windows",
                                   "cursor_position",
                                   "activity_name",
                                   "scene_identifier"};
    // The title and theme are set before the queries run, so the answers to "title" and "theme"
    // are taken after the change.
    std::string body =
        "r.setTitle = await call('plugin:window|set_title', {value: 'Quillora probe main'});"
        "r.dark = await call('set_native_window_theme', {theme: 'dark'});";
    for (const std::string& query : queries)
        body += "r['" + query + "'] = await call('plugin:window|" + query + "');";
    // The second point has x = -5000, far to the left of the first, to cover a place where no
    // monitor is expected. Of the three create calls, one is ordinary, one names a foreign page,
    // and one reuses the label of the window that is asking.
    body += "r.monitorAt = await call('plugin:window|monitor_from_point', {x: 10, y: 10});"
            "r.monitorAway = await call('plugin:window|monitor_from_point', {x: -5000, y: 10});"
            "r.create = await call('plugin:window|create', {options: {label: 'extra', url: "
            "'index.html', title: 'Quillora probe extra', width: 900, height: 700}});"
            "r.createForeign = await call('plugin:window|create', {options: {label: 'evil', "
            "url: 'https://example.com/'}});"
            "r.createDuplicate = await call('plugin:window|create', {options: {label: 'main'}});"
            "r.webviews = await call('plugin:webview|get_all_webviews');";
    report["window"] = s.script("main", page_script(body));
    report["xMain"] = x_window("Quillora probe main");
    // The extra page must have loaded before scripts can use its __QUILLORA__ object, so this wait
    // comes ahead of both the X query and the operations.
    report["extraReady"] = s.wait_for("extra", k_ready);
    report["xExtra"] = x_window("Quillora probe extra");
    // The operations run in list order, so toggle_maximize meets a window that was just asked to
    // maximize, and show and set_focus follow minimize. The page width is read before the zoom and
    // again 300 ms later, once the layout has had time to change: if the zoom scales the whole
    // page, 900 would become about 450. The developer tools are toggled twice, so an open is
    // followed by a close.
    report["extraOps"] = s.script(
        "extra",
        page_script("for (const op of ['maximize', 'toggle_maximize', 'internal_toggle_maximize',"
                    " 'minimize', 'start_dragging', 'show', 'set_focus'])"
                    "  r[op] = await call('plugin:window|' + op, {label: 'extra'});"
                    "r.size = await call('plugin:window|inner_size', {label: 'extra'});"
                    "r.sizeOfMissing = await call('plugin:window|inner_size', {label: 'nobody'});"
                    "r.widthBefore = window.innerWidth;"
                    "r.zoom = await call('plugin:webview|set_webview_zoom', {value: 2});"
                    "await new Promise(done => setTimeout(done, 300));"
                    "r.widthAfter = window.innerWidth;"
                    "r.zoomZero = await call('plugin:webview|set_webview_zoom', {value: 0});"
                    "r.viewPosition = await call('plugin:webview|webview_position');"
                    "r.viewSize = await call('plugin:webview|webview_size');"
                    "r.devtoolsOpen = await call('plugin:webview|internal_toggle_devtools');"
                    "r.devtoolsClose = await call('plugin:webview|internal_toggle_devtools');"));
    // Asked from main, whose page stays alive to return the answer after extra is gone.
    report["closeExtra"] = s.script(
        "main", page_script("r.close = await call('plugin:window|close', {label: 'extra'});"));
    report["labelsAfterClose"] = s.labels_without("extra");
}

// Each round has the same order: start the call, wait until a dialog is shown, act on it through
// the app, then collect the page's answer. A round must be finished before the next start on the
// same page, since they share window.dialogAnswer.
void dialogs(Scenario& s, Json& report, const std::filesystem::path& out) {
    std::filesystem::path project = out / "project";
    // The promise is deliberately not awaited. The script returns null at once and the callbacks
    // store the outcome later; waiting here would block the very code that has to answer the
    // dialog. Resetting dialogAnswer first keeps the answer of an earlier round from being taken
    // for this one.
    auto start = [&](const std::string& label, const std::string& call) {
        s.script(label, "const q = window.__QUILLORA__; window.dialogAnswer = undefined; " + call +
                            ".then(v => window.dialogAnswer = {ok: v},"
                            " e => window.dialogAnswer = {error: e}); return null;");
    };
    // The result of the wait can be ignored, because the script itself reports 'no answer' after a
    // timeout. A cancelled dialog that resolves to null is still seen as answered: it is stored as
    // {ok: null}, which is not undefined.
    auto answer = [&](const std::string& label) {
        s.wait_for(label, "window.dialogAnswer !== undefined", 10s);
        return s.script(label, "return window.dialogAnswer === undefined ? 'no answer' : "
                               "window.dialogAnswer;");
    };
    auto open_dialogs = [&] {
        return s.with_app<std::size_t>([](DesktopApp& app) { return app.open_dialog_count(); });
    };
    // A positive count says only that the app knows of a dialog, so another 300 ms pass before
    // anything is pressed. If none appears, the run still goes on and the next status records what
    // happened.
    auto until_shown = [&] {
        (void)s.until([&] { return open_dialogs() > 0; });
        std::this_thread::sleep_for(300ms);
    };
    // A reference into report. Nothing else is added to report itself while it is in use, so it
    // does not depend on how Json stores its members.
    Json& r = report["dialogs"];
    std::string main_tex = (project / "main.tex").string();
    start("main", "q.dialog.open({title: 'Pick', defaultPath: " + js(project) + "})");
    until_shown();
    // Reports "ok" or the error text of the choice, separately from what the page receives. When a
    // round goes wrong, the two entries tell whether the dialog could not be operated or the
    // answer did not come through.
    r["chooseStatus"] = s.with_app<std::string>([main_tex](DesktopApp& app) {
        auto chosen = app.choose_in_dialog({main_tex});
        return chosen ? std::string("ok") : chosen.error();
    });
    r["open"] = answer("main");

    std::string saved = (project / "saved.pdf").string();
    // The default is draft.pdf but saved.pdf is chosen, so the answer shows whether the choice or
    // the default was returned.
    start("main", "q.dialog.save({defaultPath: " + js(project / "draft.pdf") +
                      ", filters: [{name: 'PDF', extensions: ['pdf']}]})");
    until_shown();
    r["saveStatus"] = s.with_app<std::string>([saved](DesktopApp& app) {
        auto chosen = app.choose_in_dialog({saved});
        return chosen ? std::string("ok") : chosen.error();
    });
    r["save"] = answer("main");

    start("main", "q.dialog.open({multiple: true})");
    until_shown();
    r["escapeStatus"] = s.with_app<std::string>([](DesktopApp& app) {
        auto pressed = app.press_escape();
        return pressed ? std::string("ok") : pressed.error();
    });
    r["openEscaped"] = answer("main");

    // Cancel is pressed as a button here, while the next round leaves a message by Escape.
    start("main", "q.dialog.message({message: 'Replace the file?', kind: 'warning', "
                  "buttons: 'OkCancel'})");
    until_shown();
    r["buttonStatus"] = s.with_app<std::string>([](DesktopApp& app) {
        auto pressed = app.press_dialog_button("Cancel");
        return pressed ? std::string("ok") : pressed.error();
    });
    r["messageCancel"] = answer("main");

    // Neither button of this pair is a Cancel, so the round records what Escape yields when no
    // such button was offered.
    start("main", "q.dialog.message({message: 'Done', buttons: 'YesNo'})");
    until_shown();
    r["messageEscapeStatus"] = s.with_app<std::string>([](DesktopApp& app) {
        auto pressed = app.press_escape();
        return pressed ? std::string("ok") : pressed.error();
    });
    r["messageEscaped"] = answer("main");
    // Runs through page_script, which awaits the calls, so both have to be refused without showing
    // a dialog. If one did open, nothing here would answer it and the script would keep waiting.
    r["badKind"] = s.script("main", page_script("r.v = await call('plugin:dialog|message', "
                                                "{message: 'x', kind: 'shout'}); "
                                                "r.w = await call('plugin:dialog|open', "
                                                "{filters: 'pdf'});"));

    // A window closed while its dialog is open: the dialog goes, the page gets no answer.
    s.script("main", "await window.__QUILLORA__.invoke('plugin:window|create', {options: "
                     "{label: 'doomed', title: 'Quillora probe doomed'}}); return null;");
    // The dialog is started from the doomed window's own page, so that page has to be ready first.
    r["doomedReady"] = s.wait_for("doomed", k_ready);
    start("doomed", "q.dialog.open({})");
    until_shown();
    // Recorded just before closing, to show that a dialog really was open and that the later count
    // reflects a change.
    r["openBeforeClose"] =
        s.with_app<std::size_t>([](DesktopApp& app) { return app.open_dialog_count(); });
    s.close("doomed");
    r["labelsAfterClose"] = s.labels_without("doomed");
    (void)s.until([&] { return open_dialogs() == 0; });
    // Counted anew after the wait, so the report holds the number itself: 0, or whatever was left
    // when the waiting ended.
    r["openAfterClose"] = open_dialogs();
}

void opener(Scenario& s, Json& report, const std::filesystem::path& out) {
    std::filesystem::path project = out / "project";
    // The first two calls are ordinary. The others cover a script URL, text that a command line
    // could take for an option, a relative path, and a file that is never created. Each goes
    // through `call`, so one refusal does not keep the rest from running.
    report["opener"] = s.script(
        "main",
        page_script("r.url = await call('plugin:opener|open_url', {url: "
                    "'https://example.com/a?b=1'});"
                    "r.path = await call('plugin:opener|open_path', {path: " +
                    js(project / "main.tex") +
                    "});"
                    "r.script = await call('plugin:opener|open_url', {url: 'javascript:alert(1)'});"
                    "r.option = await call('plugin:opener|open_url', {url: '--help'});"
                    "r.relative = await call('plugin:opener|open_path', {path: 'main.tex'});"
                    "r.missing = await call('plugin:opener|open_path', {path: " +
                    js(project / "missing.pdf") +
                    "});"
                    "r.failing = await call('plugin:opener|open_url', {url: "
                    "'mailto:fail@example.com'});"));
}

// Two page scripts share their menu and image handles through window.probeMenus, since constants
// of the first are gone when the second starts. The app's actions in between depend on the state
// the first one leaves.
void menus_trays_and_images(Scenario& s, Json& report, const std::filesystem::path& out) {
    std::filesystem::path project = out / "project";
    // File starts as [save, sep, wrap]. Prepending copy gives [copy, save, sep, wrap]; if both bad
    // appends are refused, removing position 0 restores the start, inserting at 1 gives [save,
    // copy, sep, wrap], and removing copy restores it again. 'wrap' is looked up through bar
    // although it sits one level down, in file. Save is disabled, then enabled again, because it
    // is activated later. The view position is read on both sides of setting the window menu, to
    // show whether the menu bar moves the page.
    report["menus"] = s.script(
        "main",
        page_script(
            "window.menuEvents = [];"
            "q.listen('menu-event', (e) => window.menuEvents.push(e.payload));"
            "const m = q.menu;"
            "const [save] = await m.new({kind: 'MenuItem', options: {id: 'save', text: 'Save',"
            " accelerator: 'CmdOrCtrl+S'}});"
            "const [wrap] = await m.new({kind: 'Check', options: {id: 'wrap', text: 'Wrap',"
            " checked: true}});"
            "const [sep] = await m.new({kind: 'Predefined', options: {item: 'Separator'}});"
            "const [copy] = await m.new({kind: 'Predefined', options: {item: 'Copy'}});"
            "const [file] = await m.new({kind: 'Submenu', options: {text: 'File', items: [save,"
            " sep, wrap]}});"
            "const [bar] = await m.new({kind: 'Menu', options: {items: [file]}});"
            "r.prepend = await call('plugin:menu|prepend', {rid: file, items: [copy]});"
            "r.items = await m.items({rid: file});"
            "r.get = await m.get({rid: bar, id: 'wrap'});"
            "r.selfCycle = await call('plugin:menu|append', {rid: file, items: [file]});"
            "r.menuInMenu = await call('plugin:menu|append', {rid: file, items: [bar]});"
            "r.removeAt = await m.removeAt({rid: file, position: 0});"
            "r.insert = await call('plugin:menu|insert', {rid: file, items: [copy], position: 1});"
            "r.remove = await call('plugin:menu|remove', {rid: file, item: [copy, 'Predefined']});"
            "r.setText = await m.setText({rid: save, text: 'Save All'});"
            "r.text = await m.text({rid: save});"
            "r.setEnabled = await m.setEnabled({rid: save, enabled: false});"
            "r.enabled = await m.isEnabled({rid: save});"
            "await m.setEnabled({rid: save, enabled: true});"
            "r.setChecked = await m.setChecked({rid: wrap, checked: false});"
            "r.checked = await m.isChecked({rid: wrap});"
            "r.checkOnPlain = await call('plugin:menu|set_checked', {rid: save, checked: true});"
            "r.badAccelerator = await call('plugin:menu|set_accelerator', {rid: save,"
            " accelerator: 'Hyper+Q'});"
            "r.accelerator = await call('plugin:menu|set_accelerator', {rid: save,"
            " accelerator: 'CmdOrCtrl+Shift+S'});"
            "const [pixel] = [await q.image.new({rgba: [255, 0, 0, 255], width: 1, height: 1})];"
            "const [iconItem] = await m.new({kind: 'Icon', options: {text: 'Red', icon: pixel}});"
            "r.setIcon = await call('plugin:menu|set_icon', {rid: iconItem, icon: null});"
            "r.viewBefore = await q.webview.webviewPosition();"
            "r.windowMenu = await call('plugin:menu|set_as_window_menu', {rid: bar});"
            "await new Promise(done => setTimeout(done, 300));"
            "r.viewAfter = await q.webview.webviewPosition();"
            "r.appMenu = await call('plugin:menu|set_as_app_menu', {rid: bar});"
            "r.popup = await call('plugin:menu|popup', {rid: file, at: {x: 20, y: 20}});"
            "const [defaultMenu] = await m.createDefault();"
            "r.defaultItems = (await m.items({rid: defaultMenu})).map(i => i.text);"
            "window.probeMenus = {bar, file, save, pixel};"));
    // The script's popup is still to be dismissed, so Escape is pressed before an item is
    // activated.
    report["popupEscape"] = s.with_app<std::string>([](DesktopApp& app) {
        auto pressed = app.press_escape();
        return pressed ? std::string("ok") : pressed.error();
    });
    // Looks for the text given by setText, not the original 'Save'. Changing either one alone
    // breaks this step.
    report["activate"] = s.with_app<std::string>([](DesktopApp& app) {
        auto activated = app.activate_menu_item("main", "Save All");
        return activated ? std::string("ok") : activated.error();
    });
    // The listener from the first script fills the array, possibly after the activation has
    // returned, so one entry is waited for before it is read.
    report["menuEvents"] = s.wait_for("main", "window.menuEvents.length > 0", 60s)
                               ? s.script("main", "return window.menuEvents;")
                               : Json("no menu event");

    // The icons directory must exist before the tray is told to use it.
    std::filesystem::create_directories(project / "icons");
    std::string png = (project / "red.png").string();
    // The picture is 3 by 2, unlike the 1 by 1 pixel image, so the sizes cannot be confused and
    // swapped width and height would show.
    command_output("convert -size 3x2 xc:red '" + png + "' 2>&1");
    // One pixel needs four bytes, so the three given to badPixels do not fit a 1 by 1 image. The
    // tray is created twice with one id to record how a duplicate is answered. Its state is read
    // after the setters and again after removal. The pixel handle is closed only at the end,
    // because the tray is created with it; the size query and second close then meet a handle that
    // is gone.
    report["traysAndImages"] = s.script(
        "main",
        page_script(
            "const {bar, pixel} = window.probeMenus;"
            "const t = q.tray;"
            "r.size = await q.image.size({rid: pixel});"
            "r.rgba = Array.from(await q.image.rgba({rid: pixel}));"
            "r.badPixels = await call('plugin:image|new', {rgba: [1, 2, 3], width: 1, height: 1});"
            "const fromPath = await q.image.fromPath({path: " +
            js(png) +
            "});"
            "r.fromPathSize = await q.image.size({rid: fromPath});"
            "const bytes = await q.fs.readFile({path: " +
            js(png) +
            "});"
            "r.fromBytesSize = await q.image.size({rid: await q.image.fromBytes({bytes})});"
            "r.notAnImage = await call('plugin:image|from_bytes', {bytes: [1, 2, 3]});"
            "r.fromOutside = await call('plugin:image|from_path', {path: '/etc/hostname'});"
            "const [tray, trayId] = await t.new({options: {id: 'main-tray', icon: pixel, menu: bar,"
            " title: 'Quillora', tooltip: 'Quillora'}});"
            "r.duplicate = await call('plugin:tray|new', {options: {id: 'main-tray'}});"
            "r.trayId = trayId;"
            "r.setTooltip = await call('plugin:tray|set_tooltip', {rid: tray, tooltip: 'Busy'});"
            "r.setTitle = await call('plugin:tray|set_title', {rid: tray, title: 'Q'});"
            "r.setVisible = await call('plugin:tray|set_visible', {rid: tray, visible: false});"
            "r.setTemplate = await call('plugin:tray|set_icon_as_template', {rid: tray,"
            " asTemplate: true});"
            "r.setLeft = await call('plugin:tray|set_show_menu_on_left_click', {rid: tray,"
            " onLeft: false});"
            "r.setTempDir = await call('plugin:tray|set_temp_dir_path', {rid: tray, path: " +
            js(project / "icons") +
            "});"
            "r.tempDirOutside = await call('plugin:tray|set_temp_dir_path', {rid: tray,"
            " path: '/tmp'});"
            "r.setIcon = await call('plugin:tray|set_icon', {rid: tray, icon: fromPath});"
            "r.setMenu = await call('plugin:tray|set_menu', {rid: tray, menu: null});"
            "r.state = await t.getById({id: 'main-tray'});"
            "r.removeById = await call('plugin:tray|remove_by_id', {id: 'main-tray'});"
            "r.afterRemove = await t.getById({id: 'main-tray'});"
            "r.close = await call('plugin:resources|close', {rid: pixel});"
            "r.closedSize = await call('plugin:image|size', {rid: pixel});"
            "r.closeTwice = await call('plugin:resources|close', {rid: pixel});"));
}

// Wrong types and missing keys for every facility: each is answered, none ends the program.
void bad_arguments(Scenario& s, Json& report) {
    // Each answer is stored beside its command name, so a result can be traced to its case. The
    // nesting messages go straight to the message handler as text, without q.invoke. Their depth
    // counts the message object too: 511 means 510 opened inside it plus the message itself. The
    // values 511, 512 and 513 lie around one boundary and 100000 far beyond it, once under args
    // and once under id. A plain version query comes last, to show that the shell still responds.
    report["badArguments"] = s.script(
        "main",
        page_script(
            "const cases = [['plugin:fs|read_file', {path: 1}], ['plugin:fs|rename', {}],"
            " ['plugin:path|join', {paths: [1]}], ['plugin:app|register_listener', {}],"
            " ['plugin:event|emit', {event: ''}], ['plugin:event|unlisten', {event: 'x'}],"
            " ['plugin:window|set_title', {value: 5}], ['plugin:window|is_visible', {label: 3}],"
            " ['plugin:window|create', {options: 'x'}], ['plugin:window|create', {options:"
            " {label: 'w', width: 'wide'}}], ['plugin:window|monitor_from_point', {x: 'a'}],"
            " ['plugin:webview|set_webview_zoom', {value: 'big'}],"
            " ['plugin:dialog|message', {}], ['plugin:dialog|save', {title: 1}],"
            " ['plugin:opener|open_url', {}], ['plugin:opener|open_path', {path: null}],"
            " ['plugin:menu|new', {kind: 'Wheel'}], ['plugin:menu|append', {rid: 99999, items:"
            " []}], ['plugin:menu|set_text', {rid: 'x'}], ['plugin:menu|popup', {rid: 1.5}],"
            " ['plugin:tray|new', {options: {icon: 'x'}}], ['plugin:tray|set_title', {rid: -1}],"
            " ['plugin:image|new', {rgba: 'x', width: 1, height: 1}], ['plugin:image|rgba', {}],"
            " ['plugin:resources|close', {rid: 'x'}], ['plugin:nothing|here', {}]];"
            "r.answers = [];"
            "for (const [name, args] of cases) r.answers.push([name, await call(name, args)]);"
            "const handler = window.webkit.messageHandlers.quillora;"
            "const deep = async (depth, where) => {"
            " const open = '{\"a\":'.repeat(depth - 1), close = '}'.repeat(depth - 1);"
            " const text = where === 'args'"
            "  ? '{\"command\":\"plugin:app|version\",\"args\":' + open + '1' + close + '}'"
            "  : '{\"command\":\"plugin:app|version\",\"args\":{},\"id\":' + open + '1' +"
            "    close + '}';"
            " return JSON.parse(await handler.postMessage(text)); };"
            "r.nesting = [];"
            "for (const where of ['args', 'id'])"
            " for (const depth of [511, 512, 513, 100000])"
            "  r.nesting.push([where, depth, await deep(depth, where)]);"
            "r.stillAnswers = await call('plugin:app|version');"));
}

} // namespace

// Prepares the files and the project permission that the parts share, runs the one part asked for,
// and closes main. Results are added to report in place. Main has to be open already, since it is
// only waited for.
void run_facilities(Scenario& s, Json& report, const std::filesystem::path& out,
                    FacilityPart part) {
    report["mainReady"] = s.wait_for("main", k_ready);
    std::filesystem::path project = out / "project";
    // Directories come first, because write does not create them.
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(out / "outside");
    write(project / "main.tex", "\\documentclass{article}");
    write(out / "outside" / "secret.txt", "secret");
    // Throws if the link already exists, so out has to be a fresh directory for each run. The
    // target is stored as given; a relative out would be resolved from project and miss the file.
    std::filesystem::create_symlink(out / "outside" / "secret.txt", project / "link-out.txt");
    // Only project is named here, which is what makes the sibling directory outside a test of the
    // limits. It must come before any part that touches files.
    report["allow"] = s.script("main", "return await window.__QUILLORA__.invoke("
                                       "'allow_project_directory', {rootPath: " +
                                           js(project) + "});");
    // The files part runs its groups in a fixed order, with the malformed calls last, after the
    // ordinary ones have been recorded. Any value other than the two named here selects menus,
    // trays and images.
    if (part == FacilityPart::FilesWindowsAndOpener) {
        files_paths_and_app(s, report, out);
        windows_and_web_views(s, report);
        opener(s, report, out);
        bad_arguments(s, report);
    } else if (part == FacilityPart::Dialogs) {
        dialogs(s, report, out);
    } else {
        menus_trays_and_images(s, report, out);
    }
    // Comes after the chosen part, since every part runs scripts in main's page.
    s.close("main");
}

} // namespace quillora

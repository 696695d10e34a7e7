/*
 * Opens windows, sets the calling window's theme and admits project folders to the file scope. The
 * three commands run on the main thread and pass failures back as plain messages; the two helpers
 * turn text and time into the values the commands need.
 */
#include "shell/commands/window_commands.hpp"

#include "shell/app_config.hpp"

namespace quillora {

WindowTheme parse_window_theme(std::string_view theme) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    auto first = theme.find_first_not_of(blanks);
    // Empty or blank text ends here, so the search for the last character below is certain to find
    // one.
    if (first == std::string_view::npos)
        return WindowTheme::Light;
    // For "  Dark\n" the first kept character is at 2 and the last at 5, so the length is 5 - 2 +
    // 1 = 4.
    theme = theme.substr(first, theme.find_last_not_of(blanks) - first + 1);
    std::string lowered(theme);
    for (char& c : lowered) {
        // Plain ASCII arithmetic does not depend on the locale and leaves the bytes of other
        // characters alone.
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered == "dark" ? WindowTheme::Dark : WindowTheme::Light;
}

std::string new_window_label(std::chrono::system_clock::time_point now) {
    auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // A clock set before 1970 gives a negative count; using 0 keeps a minus sign out of the label.
    return "window-" + std::to_string(millis < 0 ? 0 : millis);
}

void add_window_commands(CommandTable& table) {
    table.add("create_new_window", RunMode::Sync, SyncThread::Main,
              [](CommandCall& call) -> CommandOutcome {
                  WindowSpec spec =
                      new_window_spec(new_window_label(std::chrono::system_clock::now()));
                  auto created = call.app().create_window(spec);
                  if (!created)
                      return std::unexpected(Json("Failed to create window: " + created.error()));
                  return Reply(Json(nullptr));
              });
    table.add("set_native_window_theme", RunMode::Sync, SyncThread::Main,
              [](CommandCall& call) -> CommandOutcome {
                  std::string theme = TRY(call.text("theme"));
                  // The call may have no window, so this must come before the pointer is used.
                  if (!call.window())
                      return std::unexpected(
                          Json("Failed to resolve native window handle: no calling window"));
                  return to_outcome(call.window()->set_theme(parse_window_theme(theme)));
              });
    table.add("allow_project_directory", RunMode::Sync, SyncThread::Main,
              [](CommandCall& call) -> CommandOutcome {
                  std::string root = TRY(call.text("rootPath"));
                  auto allowed = call.app().file_scope().allow_project_directory(root);
                  if (!allowed)
                      return std::unexpected(
                          Json("Failed to allow project directory: " + allowed.error()));
                  return Reply(Json(nullptr));
              });
}

} // namespace quillora

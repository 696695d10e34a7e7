/*
 * Connects named front-end commands to the skills functions of the core. A handler takes the
 * backend and its arguments from the call through TRY, which ends it at the first failure, so the
 * core function is reached only with complete input. JSON results leave through ordered_reply, the
 * outcomes of deleting and uninstalling through to_outcome, and a skill's text through
 * counted_text_reply. The handlers share no state of their own; what they work on is the backend
 * the call gives them.
 */
#include "shell/commands/skills_commands.hpp"

#include "core/skills/skills_facade.hpp"
#include "core/skills/skills_installer.hpp"
#include "shell/app_event_sink.hpp"
#include "shell/commands/text_reply.hpp"

namespace quillora {

namespace {

// The skills reply values are built in the order the front end reads; their text must survive
// names that are not UTF-8 (already replaced when read, but never trusted to be).
CommandOutcome ordered_reply(Result<OrderedJson> result) {
    if (!result)
        return std::unexpected(Json(std::move(result).error()));
    // An indent of -1 writes the value on one line. The replace handler puts U+FFFD in place of
    // invalid UTF-8, where the library's default would throw out of the command.
    return Reply::raw(result->dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

CommandOutcome check_installed_command(CommandCall& call) {
    auto backend = TRY(call.backend());
    auto project_path = TRY(call.optional_text("projectPath"));
    return ordered_reply(backend_check_skills_installed(backend, project_path));
}

CommandOutcome list_installed_command(CommandCall& call) {
    auto backend = TRY(call.backend());
    auto project_path = TRY(call.optional_text("projectPath"));
    return ordered_reply(backend_list_installed_skills(backend, project_path));
}

CommandOutcome delete_installed_command(CommandCall& call) {
    auto backend = TRY(call.backend());
    auto skill_folder = TRY(call.text("skillFolder"));
    return to_outcome(backend_delete_installed_skill(backend, skill_folder));
}

CommandOutcome skill_content_command(CommandCall& call) {
    auto backend = TRY(call.backend());
    auto skill_folder = TRY(call.text("skillFolder"));
    auto project_path = TRY(call.optional_text("projectPath"));
    // The text arrives with the memory charge it was read under, and both must be moved on
    // together so that the room stays counted until the reply is written. The command name serves
    // just to word a refusal of a text that is too long.
    auto text = TRY(backend_get_skill_content(backend, skill_folder, project_path));
    return counted_text_reply(std::move(text), "get_skill_content", backend.shutdown_check());
}

CommandOutcome import_command(CommandCall& call) {
    auto backend = TRY(call.backend());
    auto source_path = TRY(call.text("sourcePath"));
    return ordered_reply(backend_import_skill_from_folder(backend, source_path));
}

CommandOutcome uninstall_command(CommandCall& call) {
    auto backend = TRY(call.backend());
    auto project_path = TRY(call.optional_text("projectPath"));
    return to_outcome(backend_uninstall_scientific_skills(backend, project_path));
}

// Installs the published set; its log lines reach every window through a sink that holds the
// calling window.
CommandOutcome install_global_command(CommandCall& call) {
    auto backend = TRY(call.backend());
    // This shared pointer keeps the sink alive at least until the installation has returned and
    // its result is turned into the reply.
    auto sink = std::make_shared<AppEventSink>(call.app_handle(), call.window());
    auto result = TRY(backend_install_scientific_skills(backend, sink));
    return ordered_reply(skills_install_result_json(result));
}

} // namespace

void add_skills_commands(CommandTable& table) {
    // The one command here registered for the main thread, which it holds while it runs; the
    // others are asynchronous.
    table.add("get_skill_categories", RunMode::Sync, SyncThread::Main,
              [](CommandCall& call) -> CommandOutcome {
                  auto backend = TRY(call.backend());
                  return Reply::raw(backend_skill_categories(backend).dump());
              });
    table.add("check_skills_installed", RunMode::Async, check_installed_command);
    table.add("list_installed_skills", RunMode::Async, list_installed_command);
    table.add("delete_installed_skill", RunMode::Async, delete_installed_command);
    table.add("get_skill_content", RunMode::Async, skill_content_command);
    table.add("import_skill_from_folder", RunMode::Async, import_command);
    table.add("uninstall_scientific_skills", RunMode::Async, uninstall_command);
    table.add("install_scientific_skills_global", RunMode::Async, install_global_command);
}

} // namespace quillora

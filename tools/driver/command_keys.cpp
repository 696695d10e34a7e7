/*
 * Maps a command's name to the argument keys the command reads, and uses that map to trim a
 * request's argument object in place. Key lists are constant arrays, and a table sorted by command
 * name holds views of them. command_argument_keys() finds the row by binary search, and
 * keep_read_arguments() erases the members whose keys the found list lacks. A known command
 * without arguments has an empty list and so loses every member, while an unknown name has no list
 * and its arguments stay untouched. The tables are compile-time constants, so lookups need no
 * lock.
 */
#include "tools/driver/command_keys.hpp"

#include "platform/json/json_release.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace quillora {

namespace {

// One row of the table. Both members are views that own nothing: the names are string literals and
// the key lists are arrays at namespace scope, so a span handed to a caller stays valid for the
// whole run.
struct CommandKeys {
    // Empty for a command that takes no arguments, which is not the same as a command missing from
    // the table.
    std::string_view name;
    std::span<const std::string_view> keys;
};

// The size is spelled out in each of these arrays and must match the names listed. Too many names
// do not compile, but a size that is too large leaves an empty view at the end, which would then
// count as a key and keep a member whose key is the empty string.
constexpr std::array<std::string_view, 1> k_allow_project_directory{"rootPath"};
constexpr std::array<std::string_view, 1> k_check_skills_installed{"projectPath"};
constexpr std::array<std::string_view, 1> k_codex_account{"action"};
constexpr std::array<std::string_view, 4> k_codex_control{"projectId", "threadId", "turnId",
                                                          "prompt"};
constexpr std::array<std::string_view, 2> k_codex_respond{"id", "result"};
constexpr std::array<std::string_view, 9> k_codex_send{"projectId",    "threadId",      "prompt",
                                                       "model",        "effort",        "images",
                                                       "mainDocument", "historyPrompt", "chatId"};
constexpr std::array<std::string_view, 1> k_codex_sessions{"projectId"};
constexpr std::array<std::string_view, 1> k_codex_set_path{"path"};
constexpr std::array<std::string_view, 4> k_codex_thread{"projectId", "threadId", "action",
                                                         "title"};
constexpr std::array<std::string_view, 1> k_delete_installed_skill{"skillFolder"};
constexpr std::array<std::string_view, 3> k_environment_download{"url", "destPath",
                                                                 "expectedBytes"};
constexpr std::array<std::string_view, 1> k_environment_report{"baseDir"};
constexpr std::array<std::string_view, 1> k_environment_reveal{"path"};
constexpr std::array<std::string_view, 2> k_get_skill_content{"skillFolder", "projectPath"};
constexpr std::array<std::string_view, 1> k_import_skill_from_folder{"sourcePath"};
constexpr std::array<std::string_view, 1> k_js_log{"msg"};
constexpr std::array<std::string_view, 1> k_list_installed_skills{"projectPath"};
constexpr std::array<std::string_view, 4> k_open_in_editor{"editorId", "projectPath", "filePath",
                                                           "line"};
constexpr std::array<std::string_view, 1> k_project_list{"projectId"};
constexpr std::array<std::string_view, 4> k_project_mutate{"projectId", "path", "action",
                                                           "destination"};
constexpr std::array<std::string_view, 2> k_project_read{"projectId", "path"};
constexpr std::array<std::string_view, 1> k_project_register{"root"};
constexpr std::array<std::string_view, 2> k_project_relocate{"projectId", "root"};
constexpr std::array<std::string_view, 2> k_project_rename{"projectId", "name"};
// This command takes a single "path", while the batch form below takes "paths". Keys are compared
// whole, so a "path" member sent to the batch command is dropped.
constexpr std::array<std::string_view, 3> k_project_resolve_review{"projectId", "path", "undo"};
constexpr std::array<std::string_view, 4> k_project_resolve_review_batch{
    "projectId", "paths", "undo", "expectedRevision"};
constexpr std::array<std::string_view, 1> k_project_review{"projectId"};
// Only the top-level keys are listed. Whatever "args" holds is kept whole, since the trimming does
// not look inside a member it keeps.
constexpr std::array<std::string_view, 3> k_project_service{"projectId", "operation", "args"};
constexpr std::array<std::string_view, 4> k_project_write{"projectId", "path", "bytes",
                                                          "expectedRevision"};
constexpr std::array<std::string_view, 4> k_quillora_create_project{"serverUrl", "apiKey", "name",
                                                                    "projectRoot"};
constexpr std::array<std::string_view, 4> k_quillora_download_project{
    "serverUrl", "apiKey", "projectId", "destinationDir"};
constexpr std::array<std::string_view, 5> k_quillora_find_local_copies{
    "serverUrl", "projectId", "projectName", "destinationDir", "searchDirs"};
constexpr std::array<std::string_view, 2> k_quillora_list_projects{"serverUrl", "apiKey"};
// The folder is "projectRoot" here but "destinationDir" in k_quillora_download_project. The two
// are not interchangeable: the wrong one is erased before the command could see it.
constexpr std::array<std::string_view, 4> k_quillora_redownload_project{"serverUrl", "apiKey",
                                                                        "projectId", "projectRoot"};
constexpr std::array<std::string_view, 1> k_quillora_sync_meta{"projectRoot"};
constexpr std::array<std::string_view, 1> k_quillora_unlink_project{"projectRoot"};
constexpr std::array<std::string_view, 5> k_quillora_upload_project{
    "serverUrl", "apiKey", "projectId", "baseLastModified", "projectRoot"};
constexpr std::array<std::string_view, 1> k_set_native_window_theme{"theme"};
constexpr std::array<std::string_view, 3> k_template_create_project{"id", "revision",
                                                                    "destination"};
constexpr std::array<std::string_view, 3> k_template_preview{"id", "revision", "retry"};
constexpr std::array<std::string_view, 1> k_uninstall_scientific_skills{"projectPath"};

// Every command the program answers, by name, with the keys it reads.
constexpr std::array k_commands{
    CommandKeys{"allow_project_directory", k_allow_project_directory},
    CommandKeys{"check_skills_installed", k_check_skills_installed},
    CommandKeys{"check_uv_status", {}},
    CommandKeys{"codex_account", k_codex_account},
    CommandKeys{"codex_control", k_codex_control},
    CommandKeys{"codex_respond", k_codex_respond},
    CommandKeys{"codex_send", k_codex_send},
    CommandKeys{"codex_sessions", k_codex_sessions},
    CommandKeys{"codex_set_path", k_codex_set_path},
    CommandKeys{"codex_status", {}},
    CommandKeys{"codex_thread", k_codex_thread},
    CommandKeys{"create_new_window", {}},
    CommandKeys{"delete_installed_skill", k_delete_installed_skill},
    CommandKeys{"detect_editors", {}},
    CommandKeys{"detect_texlive", {}},
    CommandKeys{"environment_download", k_environment_download},
    CommandKeys{"environment_report", k_environment_report},
    CommandKeys{"environment_reveal", k_environment_reveal},
    CommandKeys{"get_skill_categories", {}},
    CommandKeys{"get_skill_content", k_get_skill_content},
    CommandKeys{"get_system_info", {}},
    CommandKeys{"import_skill_from_folder", k_import_skill_from_folder},
    CommandKeys{"install_scientific_skills_global", {}},
    CommandKeys{"install_uv", {}},
    CommandKeys{"js_log", k_js_log},
    CommandKeys{"list_default_projects", {}},
    CommandKeys{"list_installed_skills", k_list_installed_skills},
    CommandKeys{"open_in_editor", k_open_in_editor},
    CommandKeys{"project_list", k_project_list},
    CommandKeys{"project_mutate", k_project_mutate},
    CommandKeys{"project_read", k_project_read},
    CommandKeys{"project_register", k_project_register},
    CommandKeys{"project_relocate", k_project_relocate},
    CommandKeys{"project_rename", k_project_rename},
    CommandKeys{"project_resolve_review", k_project_resolve_review},
    CommandKeys{"project_resolve_review_batch", k_project_resolve_review_batch},
    CommandKeys{"project_review", k_project_review},
    CommandKeys{"project_service", k_project_service},
    CommandKeys{"project_write", k_project_write},
    CommandKeys{"quillora_create_project", k_quillora_create_project},
    CommandKeys{"quillora_download_project", k_quillora_download_project},
    CommandKeys{"quillora_find_local_copies", k_quillora_find_local_copies},
    CommandKeys{"quillora_list_projects", k_quillora_list_projects},
    CommandKeys{"quillora_redownload_project", k_quillora_redownload_project},
    CommandKeys{"quillora_sync_meta", k_quillora_sync_meta},
    CommandKeys{"quillora_unlink_project", k_quillora_unlink_project},
    CommandKeys{"quillora_upload_project", k_quillora_upload_project},
    CommandKeys{"read_clipboard_file_paths", {}},
    CommandKeys{"set_native_window_theme", k_set_native_window_theme},
    CommandKeys{"template_create_project", k_template_create_project},
    CommandKeys{"template_list", {}},
    CommandKeys{"template_preview", k_template_preview},
    CommandKeys{"uninstall_scientific_skills", k_uninstall_scientific_skills},
};

} // namespace

// The result tells three cases apart: no value for an unknown name, an empty span for a known
// command without keys, and otherwise its keys. Callers must test the optional itself and not just
// whether the span is empty.
std::optional<std::span<const std::string_view>> command_argument_keys(std::string_view name) {
    // The search relies on k_commands being in ascending byte order by name, so a new row must go
    // in its sorted place or lookups may miss it or its neighbours. A name that is a prefix of
    // another comes first, as project_resolve_review does before project_resolve_review_batch.
    auto found = std::lower_bound(
        k_commands.begin(), k_commands.end(), name,
        [](const CommandKeys& row, std::string_view wanted) { return row.name < wanted; });
    // lower_bound gives the first row that is not less than the name, which need not be equal to
    // it. For "project_res" it stops at project_resolve_review, and the name check turns that into
    // no result. A name after the last row gives end(), which must be ruled out before the row is
    // read.
    if (found == k_commands.end() || found->name != name)
        return std::nullopt;
    return found->keys;
}

// Changes `args` itself. For js_log, an object with "msg" and "extra" is left with "msg" alone;
// for check_uv_status, whose list is empty, the same object ends up as {}.
void keep_read_arguments(std::string_view name, Json& args) {
    auto keys = command_argument_keys(name);
    // The object check must come before the reference to the members is taken below, as that is
    // only valid for an object.
    if (!keys || !args.is_object())
        return;
    auto& members = args.get_ref<Json::object_t&>();
    // The loop header does not advance the iterator, because each branch does so in its own way: a
    // kept member steps forward, and an erased one is replaced by its successor.
    for (auto member = members.begin(); member != members.end();) {
        // A linear scan is enough, as the longest list, that of codex_send, has nine keys. The
        // match is exact and case-sensitive.
        bool read = std::find(keys->begin(), keys->end(), member->first) != keys->end();
        if (read) {
            ++member;
            continue;
        }
        // Emptied first, so that dropping a large member allocates nothing.
        release_json(member->second);
        // erase() invalidates the iterator it is given and returns the one after it. Incrementing
        // the old iterator instead would be undefined.
        member = members.erase(member);
    }
}

} // namespace quillora

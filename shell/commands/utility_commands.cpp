#include "shell/commands/utility_commands.hpp"

#include "platform/build_info.hpp"
#include "platform/process/find_executable.hpp"
#include "platform/runtime/diagnostics.hpp"
#include "platform/runtime/memory_account.hpp"
#include "shell/app_config.hpp"
#include "shell/editors.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace quillora {

namespace {

bool needs_log_escape(char c) {
    auto byte = static_cast<unsigned char>(c);
    return c == '\\' || byte < 0x20 || byte == 0x7f;
}

// The size of `text` once made safe by log_safe_text: a control character takes four bytes, the
// others two.
std::size_t log_safe_size(std::string_view text) {
    std::size_t size = text.size();
    for (char c : text)
        if (needs_log_escape(c))
            size += c == '\\' || c == '\n' || c == '\r' || c == '\t' ? 1 : 3;
    return size;
}

// The page's text as one log line: line breaks and other control characters are written as
// escapes (and "\\" as "\\\\"), so a page can neither end its line early nor forge another.
std::string log_safe_text(std::string_view text, std::size_t size) {
    // One block of the escaped size.
    std::string safe;
    safe.reserve(size);
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '\\')
            safe += "\\\\";
        else if (c == '\n')
            safe += "\\n";
        else if (c == '\r')
            safe += "\\r";
        else if (c == '\t')
            safe += "\\t";
        else if (byte < 0x20 || byte == 0x7f)
            safe += fmt::format("\\x{:02x}", byte);
        else
            safe += c;
    }
    return safe;
}

std::optional<std::filesystem::path> search_path(std::string_view name) {
    return find_executable(name);
}

} // namespace

std::string system_info_json() {
    OrderedJson info = OrderedJson::object();
    info["os"] = "linux";
    info["os_version"] = "unknown";
    info["arch"] = build_architecture();
    info["app_version"] = k_package_version;
    return info.dump();
}

void add_utility_commands(CommandTable& table) {
    table.add("detect_editors", RunMode::Sync, SyncThread::Main,
              [](CommandCall&) -> CommandOutcome {
                  OrderedJson list = OrderedJson::array();
                  for (const EditorEntry& entry : detect_editors(search_path))
                      list.push_back(OrderedJson{{"id", entry.id}, {"name", entry.name}});
                  return Reply::raw(list.dump());
              });
    table.add("open_in_editor", RunMode::Sync, SyncThread::Main,
              [](CommandCall& call) -> CommandOutcome {
                  std::string editor_id = TRY(call.text("editorId"));
                  std::string project_path = TRY(call.text("projectPath"));
                  std::optional<std::string> file_path = TRY(call.optional_text("filePath"));
                  std::optional<std::uint32_t> line = TRY(call.optional_u32("line"));
                  EditorLaunch launch =
                      TRY(editor_launch(editor_id, project_path, file_path, line, search_path));
                  return to_outcome(start_editor(launch));
              });
    table.add("js_log", RunMode::Sync, SyncThread::Main, [](CommandCall& call) -> CommandOutcome {
        // The message is the request's own text, moved: a long one is written as it stands,
        // never copied, unless it holds something to escape.
        std::string message = TRY(call.take_text("msg"));
        // The escaped copy is counted with the answers in flight from before it is made until
        // its line is queued, where the writer counts it (the message goes as it is made).
        MemoryAccount::Charge copy;
        if (std::any_of(message.begin(), message.end(), needs_log_escape)) {
            std::size_t size = log_safe_size(message);
            copy = MemoryAccount::process().count(size, MemoryAccount::Kind::Answer);
            message = log_safe_text(message, size);
        }
        JsonPieces line;
        line.emplace_back(std::string("[js] "));
        line.emplace_back(std::move(message));
        write_diagnostic(std::move(line));
        return Reply(Json(nullptr));
    });
    table.add("get_system_info", RunMode::Sync, SyncThread::Main,
              [](CommandCall&) -> CommandOutcome { return Reply::raw(system_info_json()); });
    table.add("read_clipboard_file_paths", RunMode::Async,
              [](CommandCall&) -> CommandOutcome { return Reply(Json::array()); });
}

} // namespace quillora

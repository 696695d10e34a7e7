#include "core/history/history_state.hpp"

#include "core/backend/shutdown_check.hpp"
#include "core/history/project_writer.hpp"
#include "core/history/real_paths.hpp"

#include "platform/fs/atomic_write.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/json/json_store.hpp"

#include <cerrno>
#include <fmt/format.h>
#include <mutex>
#include <set>
#include <unordered_map>

namespace quillora {

namespace {

void append_string(std::string& out, const std::string& text) {
    out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

void append_indent(std::string& out, int level) {
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// Writes the bytes one value per line, exactly as a two-space pretty printer would.
void append_bytes(std::string& out, const Bytes& bytes, int level) {
    if (bytes.empty()) {
        out += "[]";
        return;
    }
    out += "[\n";
    char number[8];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        append_indent(out, level + 1);
        auto written = fmt::format_to_n(number, sizeof number, "{}", bytes[i]).size;
        out.append(number, written);
        out += i + 1 < bytes.size() ? ",\n" : "\n";
    }
    append_indent(out, level);
    out += ']';
}

void append_operation(std::string& out, const Operation& operation, int level) {
    out += "{\n";
    append_indent(out, level + 1);
    out += "\"id\": ";
    append_string(out, operation.id);
    out += ",\n";
    append_indent(out, level + 1);
    out += "\"branch\": ";
    append_string(out, operation.branch);
    out += ",\n";
    append_indent(out, level + 1);
    out += "\"head\": ";
    if (operation.head)
        append_string(out, *operation.head);
    else
        out += "null";
    out += ",\n";
    append_indent(out, level + 1);
    out += "\"message\": ";
    append_string(out, operation.message);
    out += ",\n";
    append_indent(out, level + 1);
    out += "\"patch\": ";
    if (operation.patch.empty()) {
        out += "{}";
    } else {
        out += "{\n";
        std::size_t i = 0;
        for (const auto& [path, content] : operation.patch) {
            append_indent(out, level + 2);
            append_string(out, path);
            out += ": ";
            if (content)
                append_bytes(out, *content, level + 2);
            else
                out += "null";
            out += ++i < operation.patch.size() ? ",\n" : "\n";
        }
        append_indent(out, level + 1);
        out += '}';
    }
    out += '\n';
    append_indent(out, level);
    out += '}';
}

Result<Bytes> read_bytes(const Json& value, const std::string& path) {
    if (!value.is_array())
        return failure(fmt::format("patch entry \"{}\": expected an array of bytes or null", path));
    Bytes bytes;
    bytes.reserve(value.size());
    for (const auto& item : value) {
        if (!item.is_number_integer() || item.get<std::int64_t>() < 0 ||
            item.get<std::int64_t>() > 255)
            return failure(fmt::format("patch entry \"{}\": byte value out of range 0..255", path));
        bytes.push_back(static_cast<std::uint8_t>(item.get<std::int64_t>()));
    }
    return bytes;
}

Result<std::string> read_text(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end())
        return failure(fmt::format("missing field `{}`", key));
    if (!it->is_string())
        return failure(fmt::format("invalid type for `{}`: expected a string", key));
    return it->get<std::string>();
}

Result<Operation> read_operation(const Json& value) {
    if (!value.is_object())
        return failure("invalid type for a pending operation: expected an object");
    Operation operation;
    operation.id = TRY(read_text(value, "id"));
    operation.branch = TRY(read_text(value, "branch"));
    if (auto it = value.find("head"); it != value.end() && !it->is_null()) {
        if (!it->is_string())
            return failure("invalid type for `head`: expected a string or null");
        operation.head = it->get<std::string>();
    }
    operation.message = TRY(read_text(value, "message"));
    auto patch = value.find("patch");
    if (patch == value.end())
        return failure("missing field `patch`");
    if (!patch->is_object())
        return failure("invalid type for `patch`: expected an object");
    for (const auto& [path, content] : patch->items()) {
        if (content.is_null())
            operation.patch[path] = std::nullopt;
        else
            operation.patch[path] = TRY(read_bytes(content, path));
    }
    return operation;
}

struct LockRegistry {
    std::mutex mutex;
    std::unordered_map<std::string, HistoryLock> locks;
};

LockRegistry& lock_registry() {
    static LockRegistry registry;
    return registry;
}

std::string lock_key(const std::filesystem::path& path) {
    auto normal = path.lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/')
        normal.pop_back();
    return normal;
}

} // namespace

std::filesystem::path history_state_path(const std::filesystem::path& project) {
    return project / ".codexorvel" / "history-state.json";
}

std::string serialize_history_state(const HistoryState& state) {
    std::string out = "{\n  \"includePrompt\": ";
    out += state.include_prompt ? "true" : "false";
    out += ",\n  \"warning\": ";
    if (state.warning)
        append_string(out, *state.warning);
    else
        out += "null";
    out += ",\n  \"pending\": ";
    if (state.pending.empty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (std::size_t i = 0; i < state.pending.size(); ++i) {
            append_indent(out, 2);
            append_operation(out, state.pending[i], 2);
            out += i + 1 < state.pending.size() ? ",\n" : "\n";
        }
        out += "  ]";
    }
    out += ",\n  \"completed\": ";
    if (state.completed.empty()) {
        out += "[]";
    } else {
        out += "[\n";
        for (std::size_t i = 0; i < state.completed.size(); ++i) {
            append_indent(out, 2);
            append_string(out, state.completed[i]);
            out += i + 1 < state.completed.size() ? ",\n" : "\n";
        }
        out += "  ]";
    }
    if (state.restoring) {
        out += ",\n  \"restoring\": {\n    \"operationId\": ";
        append_string(out, state.restoring->operation_id);
        out += ",\n    \"checkpoint\": ";
        if (state.restoring->checkpoint)
            append_string(out, *state.restoring->checkpoint);
        else
            out += "null";
        out += ",\n    \"version\": ";
        append_string(out, state.restoring->version);
        out += "\n  }";
    }
    out += "\n}";
    return out;
}

Result<HistoryState> parse_history_state(std::string_view text) {
    // Duplicate keys make the file unreadable; the parser callback tracks each object's keys.
    std::vector<std::set<std::string>> keys;
    std::optional<std::string> duplicate;
    Json root;
    try {
        root = Json::parse(text, [&](int, Json::parse_event_t event, Json& parsed) {
            if (event == Json::parse_event_t::object_start)
                keys.emplace_back();
            else if (event == Json::parse_event_t::object_end && !keys.empty())
                keys.pop_back();
            else if (event == Json::parse_event_t::key && !keys.empty() &&
                     !keys.back().insert(parsed.get<std::string>()).second && !duplicate)
                duplicate = parsed.get<std::string>();
            return true;
        });
    } catch (const Json::exception& error) {
        return failure(error.what());
    }
    if (duplicate)
        return failure(fmt::format("duplicate field `{}`", *duplicate));
    if (!root.is_object())
        return failure("invalid type: expected a history state object");
    HistoryState state;
    if (auto it = root.find("includePrompt"); it != root.end()) {
        if (!it->is_boolean())
            return failure("invalid type for `includePrompt`: expected a boolean");
        state.include_prompt = it->get<bool>();
    }
    if (auto it = root.find("warning"); it != root.end() && !it->is_null()) {
        if (!it->is_string())
            return failure("invalid type for `warning`: expected a string or null");
        state.warning = it->get<std::string>();
    }
    if (auto it = root.find("pending"); it != root.end()) {
        if (!it->is_array())
            return failure("invalid type for `pending`: expected an array");
        for (const auto& item : *it)
            state.pending.push_back(TRY(read_operation(item)));
    }
    if (auto it = root.find("completed"); it != root.end()) {
        if (!it->is_array())
            return failure("invalid type for `completed`: expected an array");
        for (const auto& item : *it) {
            if (!item.is_string())
                return failure("invalid type for `completed`: expected strings");
            state.completed.push_back(item.get<std::string>());
        }
    }
    if (auto it = root.find("restoring"); it != root.end() && !it->is_null()) {
        if (!it->is_object())
            return failure("invalid type for `restoring`: expected an object or null");
        RestoreMarker marker;
        marker.operation_id = TRY(read_text(*it, "operationId"));
        if (auto checkpoint = it->find("checkpoint");
            checkpoint != it->end() && !checkpoint->is_null())
            marker.checkpoint = TRY(read_text(*it, "checkpoint"));
        marker.version = TRY(read_text(*it, "version"));
        state.restoring = std::move(marker);
    }
    return state;
}

Result<HistoryState> load_history_state(const std::filesystem::path& project) {
    auto path = history_state_path(project);
    std::error_code error;
    if (!std::filesystem::exists(path, error) && !error)
        return HistoryState{};
    TRY(check_no_links_on_way(project, ".codexorvel/history-state.json"));
    auto text = read_file_text(path);
    if (!text) {
        if (text.error().find("(os error 2)") != std::string::npos)
            return HistoryState{};
        return failure(text.error());
    }
    return parse_history_state(*text);
}

Status save_history_state(const std::filesystem::path& project, const HistoryState& state) {
    TRY(check_no_links_on_way(project, ".codexorvel/history-state.json"));
    // Only the state folder itself is made: a project folder that is gone (renamed or removed
    // meanwhile) is never created again by a history step, and one swapped for a link is not
    // written through.
    return write_history_file(project, ".codexorvel/history-state.json",
                              serialize_history_state(state));
}

HistoryLock history_lock(const std::filesystem::path& project) {
    std::string key;
    if (auto repo = open_history_repo(project)) {
        const char* common = git_repository_commondir(repo->get());
        key = lock_key(common ? common : git_repository_path(repo->get()));
    } else {
        key = lock_key(project);
    }
    auto& registry = lock_registry();
    std::lock_guard guard(registry.mutex);
    auto& slot = registry.locks[key];
    if (!slot)
        slot = std::make_shared<CrossProcessLock>(key);
    return slot;
}

Result<HistoryGuard> lock_history(const std::filesystem::path& project, HistoryStop stop,
                                  HistoryPoison poison) {
    auto lock = history_lock(project);
    if (poison == HistoryPoison::Ignore)
        return stop ? lock->lock_ignoring_poison(*stop, k_shutting_down)
                    : lock->lock_ignoring_poison();
    return stop ? lock->lock(*stop, k_shutting_down) : lock->lock();
}

void set_history_warning(const std::filesystem::path& project, const std::string& text,
                         HistoryStop stop) {
    auto guard = lock_history(project, stop, HistoryPoison::Ignore);
    if (guard)
        set_history_warning(*guard, project, text);
}

void set_history_warning(const HistoryGuard&, const std::filesystem::path& project,
                         const std::string& text) {
    auto state = load_history_state(project);
    if (!state)
        return;
    state->warning = text;
    (void)save_history_state(project, *state);
}

bool history_stop_raised(HistoryStop stop) {
    return stop && (stop->current() || stop->is_closed());
}

Status check_not_stopped(HistoryStop stop) {
    if (history_stop_raised(stop))
        return failure(k_shutting_down);
    return {};
}

} // namespace quillora

#include "core/services/history_routing.hpp"

#include "core/backend/answer_memory.hpp"
#include "core/backend/counted_read.hpp"
#include "core/backend/state_store.hpp"
#include "core/history/history_repository.hpp"
#include "core/history/history_state.hpp"
#include "core/history/history_step.hpp"
#include "core/history/labels.hpp"
#include "core/history/queries.hpp"
#include "core/history/repository_place.hpp"
#include "core/history/restore.hpp"
#include "core/history/snapshots.hpp"
#include "core/history/status.hpp"
#include "core/projects/project_paths.hpp"
#include "core/projects/project_steps.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/review/accept_intents.hpp"
#include "core/review/history_acceptance.hpp"
#include "core/review/project_lock.hpp"
#include "core/review/replay_claim.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/runtime/counted_growth.hpp"

#include <array>
#include <string_view>

namespace quillora {

namespace {

constexpr std::array<std::string_view, 4> k_intent_operations = {
    "history_init", "history_retry", "history_restore", "history_snapshot"};
constexpr std::array<std::string_view, 4> k_reading_operations = {
    "history_list", "history_diff", "history_file_at", "history_status"};

bool one_of(std::string_view name, const auto& names) {
    for (auto candidate : names)
        if (name == candidate)
            return true;
    return false;
}

Result<std::string> text_argument(const Json& args, const char* key) {
    if (!args.is_object())
        return failure(std::string("Missing ") + key);
    auto it = args.find(key);
    if (it == args.end() || !it->is_string())
        return failure(std::string("Missing ") + key);
    return it->get<std::string>();
}

// A non-negative JSON integer keeps its low 32 bits; anything else gives the default.
std::uint32_t count_argument(const Json& args, const char* key, std::uint32_t fallback) {
    if (!args.is_object())
        return fallback;
    auto it = args.find(key);
    if (it == args.end())
        return fallback;
    if (it->is_number_unsigned())
        return static_cast<std::uint32_t>(it->get<std::uint64_t>());
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint32_t>(it->get<std::int64_t>());
    return fallback;
}

// The history's records keep their declared key order in the reply.
OrderedJson snapshot_reply(const std::optional<SnapshotInfo>& info) {
    return info ? snapshot_info_to_json(*info) : OrderedJson(nullptr);
}

// The size of what `diffs` hold.
std::size_t diffs_size(const std::vector<FileDiff>& diffs) {
    std::size_t size = 0;
    for (const auto& diff : diffs)
        size += (diff.old_content ? diff.old_content->size() : 0) +
                (diff.new_content ? diff.new_content->size() : 0);
    return size;
}

// A content as its JSON string, made only as the answer is written: the text is held once.
JsonPiece string_piece(std::optional<std::string>& content) {
    if (!content)
        return std::string("null");
    JsonPiece piece(JsonStringOf{std::move(*content)});
    content.reset();
    return piece;
}

// The answer of "history_diff" in pieces: each content's JSON string made as it is written, so
// that the contents are held once, with a bounded piece of their text.
JsonPieces diff_answer(std::vector<FileDiff> diffs, KeptWhileWritten charge) {
    JsonPieces pieces;
    pieces.emplace_back(std::move(charge));
    for (std::size_t i = 0; i < diffs.size(); ++i) {
        FileDiff& diff = diffs[i];
        OrderedJson names = OrderedJson::object();
        names["file_path"] = diff.file_path;
        names["status"] = diff.status;
        std::string head = names.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
        head.pop_back(); // its closing brace: the contents follow
        pieces.emplace_back((i == 0 ? "[" : "},") + head + ",\"old_content\":");
        pieces.push_back(string_piece(diff.old_content));
        pieces.emplace_back(std::string(",\"new_content\":"));
        pieces.push_back(string_piece(diff.new_content));
    }
    pieces.emplace_back(std::string(diffs.empty() ? "[]" : "}]"));
    return pieces;
}

// The answer of "history_file_at" in pieces: the text's JSON string, made as it is written.
JsonPieces file_at_answer(std::string text, KeptWhileWritten charge) {
    JsonPieces pieces;
    pieces.emplace_back(std::move(charge));
    pieces.emplace_back(JsonStringOf{std::move(text)});
    return pieces;
}

std::function<void()>& answer_hook() {
    static std::function<void()> hook;
    return hook;
}

std::function<void()>& route_hook() {
    static std::function<void()> hook;
    return hook;
}

// `step`: the history step begun at the entry, when the project's folder could be opened.
Result<HistoryReply> route(const Backend& backend, const std::string& project_id,
                           const std::filesystem::path& root, HistoryStep* step,
                           const std::string& operation, const Json& args) {
    const RepositoryPlace* place = step ? &step->place() : nullptr;
    auto shutdown = backend.subscribe_shutdown();
    // The scans of a large project (the first version's, a snapshot's) end at the shutdown.
    ScanStop scans([&shutdown] { return history_stop_raised(&shutdown); });
    if (operation == "history_diff") {
        auto from = TRY(text_argument(args, "fromId"));
        auto to = TRY(text_argument(args, "toId"));
        HistoryReply reply;
        reply.read = TRY(diff_snapshots(root, from, to));
        return reply;
    }
    if (operation == "history_file_at") {
        auto path = TRY(text_argument(args, "filePath"));
        // Refused before the version is named: the path's way is walked from the project folder
        // the step opened, never by the registered path (which may have become a link
        // meanwhile). A project folder that could not be opened fails as its path fails.
        if (place)
            TRY(resolve_project_path(*place->opening, root, path));
        else
            TRY(check_walked_project_path(canonical_path(root), path));
        auto snapshot = TRY(text_argument(args, "snapshotId"));
        HistoryReply reply;
        reply.read = TRY(file_at_snapshot(root, snapshot, path));
        return reply;
    }
    if (operation == "history_init") {
        FilePatch kept;
        {
            auto guard = TRY(lock_projects(backend));
            kept = TRY(stored_review_base_contents(backend, guard, project_id));
        }
        // The project's files are read (when HEAD has no commit) as a snapshot reads them: a
        // large file's blob is written as a stream, never held whole.
        TRY(prepare_history_repository_from_disk(root, kept, &shutdown));
        return OrderedJson(nullptr);
    }
    if (operation == "history_status")
        return OrderedJson(TRY(read_history_status(root)));
    if (operation == "history_set_prompt") {
        auto it = args.is_object() ? args.find("enabled") : args.end();
        if (!args.is_object() || it == args.end() || !it->is_boolean())
            return failure("Missing enabled");
        TRY(set_history_include_prompt(root, it->get<bool>(), &shutdown));
        return OrderedJson(nullptr);
    }
    if (operation == "history_retry") {
        TRY(retry_history(root, &shutdown));
        return OrderedJson(nullptr);
    }
    if (operation == "history_snapshot") {
        auto message = TRY(text_argument(args, "message"));
        return snapshot_reply(TRY(step ? snapshot_history(*step, message, &shutdown)
                                       : snapshot_history(root, message, &shutdown)));
    }
    if (operation == "history_list") {
        auto limit = count_argument(args, "limit", 50);
        auto offset = count_argument(args, "offset", 0);
        auto log = TRY(history_log(root, limit, offset));
        OrderedJson reply = OrderedJson::array();
        for (const auto& info : log)
            reply.push_back(snapshot_info_to_json(info));
        return reply;
    }
    if (operation == "history_restore") {
        auto snapshot = TRY(text_argument(args, "snapshotId"));
        return snapshot_info_to_json(TRY(restore_history(root, snapshot, &shutdown)));
    }
    if (operation == "history_add_label") {
        auto snapshot = TRY(text_argument(args, "snapshotId"));
        auto label = TRY(text_argument(args, "label"));
        TRY(add_history_label(root, snapshot, label, &shutdown));
        return OrderedJson(nullptr);
    }
    if (operation == "history_remove_label") {
        auto label = TRY(text_argument(args, "label"));
        TRY(remove_history_label(root, label, &shutdown));
        return OrderedJson(nullptr);
    }
    return failure("Unsupported history operation");
}

} // namespace

Result<HistoryReply> run_history_reply(const Backend& backend, const std::string& project_id,
                                       const std::filesystem::path& root,
                                       const std::string& operation, const Json& args) {
    // The project's folder stays where it is until the step is over.
    auto step = begin_project_step(root);
    // The project folder and its repository as the operation found them: every part of it (and
    // the warning saved after it) compares against these and writes the history's state through
    // this opening. A link at the project's path is refused; any other failure to note them is
    // left to the operation itself, which meets it again.
    // The step is handed down to the parts that take it; the others find its place by the
    // project's path while it lives.
    std::optional<HistoryStep> history_step;
    history_step.emplace();
    if (auto begun = history_step->begin(root); !begun) {
        history_step.reset();
        if (begun.error().ends_with(ProjectHandle::k_project_folder_is_link))
            return failure(begun.error());
    }
    const RepositoryPlace* place = history_step ? &history_step->place() : nullptr;
    auto shutdown = backend.subscribe_shutdown();
    if (one_of(operation, k_intent_operations)) {
        // The start-up replay of another instance finishing the project's undo or keep records
        // in its history: a step that would commit waits for no part of it, and is refused.
        {
            auto guard = TRY(lock_projects(backend));
            TRY(check_no_replay_claim(backend, guard, project_id, k_project_locked_message));
        }
        if (auto finished = complete_accept_intents(backend, project_id);
            !finished && !history_stop_raised(&shutdown))
            set_history_warning(root, finished.error(), &shutdown);
    }
    if (route_hook())
        route_hook()();
    auto reply =
        route(backend, project_id, root, history_step ? &*history_step : nullptr, operation, args);
    if (one_of(operation, k_reading_operations)) {
        // What was read is the project's only if its path still names the folder (and the
        // repository) the operation began with.
        if (reply && place)
            TRY(check_repository_place(*place));
        return reply;
    }
    {
        std::optional<std::string> warning;
        // A step stopped by the shutdown has no outcome to warn of: the next step runs it again.
        if (!reply && !history_stop_raised(&shutdown)) {
            warning = reply.error();
            set_history_warning(root, reply.error(), &shutdown);
        }
        if (backend->events)
            backend->events->emit(events::History{project_id, warning});
    }
    return reply;
}

bool history_operation_reads(std::string_view operation) {
    return operation == "history_diff" || operation == "history_file_at";
}

AsyncMutex<>& history_read_gate() {
    static AsyncMutex<> gate(LockOrder::Arrival);
    return gate;
}

Result<JsonPieces> build_history_answer(const Backend& backend, HistoryRead read,
                                        std::optional<AsyncMutex<>::Guard> gate) {
    std::size_t size = std::holds_alternative<std::string>(read)
                           ? std::get<std::string>(read).size()
                           : diffs_size(std::get<std::vector<FileDiff>>(read));
    // Texts that the whole could never hold are refused rather than answered alone.
    if (size > largest_counted_read(ReadCost::Text)) {
        gate.reset();
        return failure(larger_than_whole("the texts read (" + std::to_string(size) + " bytes)",
                                         largest_counted_read(ReadCost::Text)));
    }
    auto charge = reserve_answer_memory(backend.shutdown_check(), size);
    gate.reset(); // the next read may begin
    if (!charge)
        return failure(std::move(charge.error()));
    if (answer_hook())
        answer_hook()();
    if (auto* text = std::get_if<std::string>(&read))
        return file_at_answer(std::move(*text), std::move(*charge));
    return diff_answer(std::move(std::get<std::vector<FileDiff>>(read)), std::move(*charge));
}

void set_history_answer_hook(std::function<void()> hook) {
    answer_hook() = std::move(hook);
}

void set_history_route_hook(std::function<void()> hook) {
    route_hook() = std::move(hook);
}

Result<OrderedJson> run_history_operation(const Backend& backend, const std::string& project_id,
                                          const std::filesystem::path& root,
                                          const std::string& operation, const Json& args) {
    std::optional<AsyncMutex<>::Guard> gate;
    if (history_operation_reads(operation))
        gate.emplace(history_read_gate().lock());
    auto reply = TRY(run_history_reply(backend, project_id, root, operation, args));
    if (!reply.read)
        return std::move(reply.value);
    auto pieces = TRY(build_history_answer(backend, std::move(*reply.read), std::move(gate)));
    return OrderedJson::parse(join_json_pieces(pieces));
}

} // namespace quillora

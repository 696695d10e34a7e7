#pragma once

#include "core/backend/backend.hpp"
#include "core/history/queries.hpp"
#include "platform/json/json_pieces.hpp"
#include "platform/json/json_store.hpp"
#include "platform/result.hpp"
#include "platform/runtime/async_mutex.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillora {

// The history branch of `project_service`: every operation whose name begins with "history_".
//
// Contract with the services dispatcher (its only caller): it looks the project up first and
// passes the registry record's id and root; it holds the backend-wide asynchronous project mutex
// from before this call until it returns; for "history_snapshot" and "history_restore"
// it has already passed the project lock check; and it runs this call as one blocking task (it
// blocks on files and git). The reply is the operation's JSON value, or its failure message,
// which the dispatcher passes on unchanged. `SnapshotInfo` and `FileDiff` keep their declared key
// order; the status object, built at run time, has its keys sorted.
//
// Before "history_init", "history_retry", "history_restore" and "history_snapshot" the project's
// pending implicit review acceptance is finished (a failure becomes the history warning and the
// operation still runs). After every operation except "history_list", "history_diff",
// "history_file_at" and "history_status" (an unknown name included: "Unsupported history
// operation"), a failure is stored as the history warning and "project-history" {projectId,
// warning} is emitted, warning null on success.
//
// "history_file_at" and "history_diff" only read under the dispatcher's lock: their reply is what
// they read (`read`), whose answer `build_history_answer` makes once the lock is let go. Every
// other reply is its value.
using HistoryRead = std::variant<std::vector<FileDiff>, std::string>;
struct HistoryReply {
    HistoryReply() = default;
    HistoryReply(OrderedJson json) : value(std::move(json)) {}
    OrderedJson value;
    // When set, the reply instead of `value`: a diff's files, or a snapshot's text.
    std::optional<HistoryRead> read;
};
[[nodiscard]] Result<HistoryReply> run_history_reply(const Backend& backend,
                                                     const std::string& project_id,
                                                     const std::filesystem::path& root,
                                                     const std::string& operation,
                                                     const Json& args);

// Whether the reply of `operation` is a `read` ("history_diff", "history_file_at").
[[nodiscard]] bool history_operation_reads(std::string_view operation);

// The gate of the reads whose reply is a `read`: taken before the project operation lock and held
// until the memory of the read's answer is counted (build_history_answer lets it go then), so
// that while one read waits for room no other has read anything yet: what the reads hold
// uncounted is one read's at most, as when the wait held the project operation lock. Waiters
// take it in arrival order. Process-wide, as the memory account is.
[[nodiscard]] AsyncMutex<>& history_read_gate();

// The answer of a reply's `read` in pieces, their texts' JSON strings made one at a time as the
// texts are let go and the memory they hold counted with the answers in flight
// (core/backend/answer_memory.hpp: it waits for room, "Backend is shutting down" once the shutdown
// ends the wait). `gate`, the history_read_gate taken before the read, is let go once the memory
// is counted (or its wait failed). Blocks: call it holding no other lock, the project operation
// lock included.
[[nodiscard]] Result<JsonPieces> build_history_answer(const Backend& backend, HistoryRead read,
                                                      std::optional<AsyncMutex<>::Guard> gate);

// Installs a hook called by build_history_answer once it holds its memory, before it makes the
// answer (tests only; null removes it). Not thread-safe: set it while no answer is being made.
void set_history_answer_hook(std::function<void()> hook);

// Installs a hook called by run_history_reply once the step has noted the project's place, before
// the operation reads its arguments (tests only; null removes it). Not thread-safe: set it while
// no history operation runs.
void set_history_route_hook(std::function<void()> hook);

// The same as run_history_reply, the reply as one value (an answer built and read back), for
// callers that need the value.
[[nodiscard]] Result<OrderedJson> run_history_operation(const Backend& backend,
                                                        const std::string& project_id,
                                                        const std::filesystem::path& root,
                                                        const std::string& operation,
                                                        const Json& args);

} // namespace quillora

#pragma once

// The `project_service` command: every project-scoped operation that is not a command of its own
// arrives here by name and is routed to the subsystem that does the work.

#include "core/backend/backend.hpp"
#include "platform/json/json_pieces.hpp"
#include "platform/json/json_store.hpp"
#include "platform/result.hpp"

#include <string>

namespace quillora {

// An operation's reply, already written as JSON text: PDF replies are large arrays of numbers
// written straight to text, and records keep their field order.
struct ServiceReply {
    ServiceReply() = default;
    ServiceReply(std::string text) : json_text(std::move(text)) {}

    std::string json_text;
    // A reply in pieces instead (json_text empty): a PDF's bytes, whose text is made as it is
    // written, and the charge of their memory.
    JsonPieces pieces;
};

// The command body: opens an operation ("Backend is shutting down" once shutdown has begun) and
// runs run_project_service in a task of its own that holds the operation until the dispatcher
// is done, even when the caller has gone. A task that dies gives "Project service task failed:
// <its text>". Blocks the calling thread until the reply is ready.
[[nodiscard]] Result<ServiceReply> backend_project_service(const Backend& backend,
                                                           std::string project_id,
                                                           std::string operation, Json args);

// The dispatcher. Compiles, PDF loads and exports and the project preview run without the
// backend-wide project operation lock; every other operation takes it first (waiting as long as
// it takes), then looks the project up ("Unknown project" comes before any argument message),
// and holds it until its reply is ready: the history and the SyncTeX lookups, and names that
// match nothing ("Unsupported project service"). "history_diff" and "history_file_at" hold it
// only while they read: their answer (and the memory it is counted in) is made after it is let
// go; they take the history's read gate (history_read_gate) before it. Blocks; call it from a
// spawned task.
[[nodiscard]] Result<ServiceReply> run_project_service(const Backend& backend,
                                                       const std::string& project_id,
                                                       const std::string& operation,
                                                       const Json& args);

} // namespace quillora

/*
 * Runs the review commands, each holding an operation guard while it works. The two reads and the
 * single-path resolve run on the calling thread, and the guard lasts until they return. The batch
 * resolve moves its guard into a spawned task and waits there for the project operation lock.
 */
#include "core/review/review_commands.hpp"

#include "core/backend/lifecycle.hpp"
#include "core/review/pending_review.hpp"
#include "core/review/review_listing.hpp"
#include "platform/runtime/thread_pool.hpp"

namespace quillora {

Result<Json> backend_project_review(const Backend& backend, const std::string& project_id) {
    auto guard = TRY(begin_project_operation(backend, project_id));
    return read_pending_review(backend, project_id);
}

Result<JsonPieces> backend_project_review_pieces(const Backend& backend,
                                                 const std::string& project_id) {
    auto guard = TRY(begin_project_operation(backend, project_id));
    return read_pending_review_pieces(backend, project_id);
}

Status backend_resolve_review(const Backend& backend, const std::string& project_id,
                              const std::string& path, bool undo) {
    auto guard = TRY(begin_project_operation(backend, project_id));
    // No expected revision is passed, and the value of a successful resolve is dropped.
    TRY(resolve_review_paths(backend, project_id, {path}, undo, std::nullopt));
    return {};
}

Result<Json> backend_resolve_review_batch(const Backend& backend, const std::string& project_id,
                                          std::vector<std::string> paths, bool undo,
                                          const std::optional<std::string>& expected_revision) {
    auto guard = TRY(begin_project_operation(backend, project_id));
    auto task = spawn([guard = std::move(guard), backend, project_id, paths = std::move(paths),
                       undo, expected_revision]() mutable -> Result<Json> {
        // Declared before the lock, so it is destroyed after it: the operation ends only once the
        // project lock is released.
        OperationGuard held = std::move(guard);
        auto locked = backend->agent.project_operation_lock.lock();
        return accept_review_changes(backend, project_id, std::move(paths), undo,
                                     expected_revision);
    });
    // Two layers of failure: the join's own is handled here, while one from accept_review_changes
    // travels inside `*joined`.
    auto joined = task.join();
    if (!joined)
        return failure(joined.error());
    return std::move(*joined);
}

} // namespace quillora

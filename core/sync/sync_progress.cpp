#include "core/sync/sync_progress.hpp"

namespace quillora::sync {

OrderedJson to_json(const SyncProgress& progress) {
    OrderedJson json = OrderedJson::object();
    json["stage"] = progress.stage;
    json["received"] = progress.received;
    json["total"] = progress.total;
    return json;
}

void emit_sync_progress(const ProgressEmitter& emitter, std::string_view stage,
                        std::uint64_t received, std::uint64_t total) {
    if (!emitter)
        return;
    try {
        emitter(SyncProgress{std::string(stage), received, total});
    } catch (...) {
        // Progress is fire-and-forget: a window that cannot take it changes nothing.
    }
}

} // namespace quillora::sync

/*
 * Builds the JSON listing of one proposal: its own fields together with the changes read from its
 * stored snapshot. The snapshot is loaded first, a check of its blobs is handed to the reader of
 * the changes, and each change then becomes one record. A failure in loading or reading ends the
 * call, so no partial listing is returned.
 */
#include "core/proposals/proposal_operations.hpp"

#include "core/proposals/proposal_store.hpp"
#include "core/review/review_listing.hpp"
#include "core/review/review_store.hpp"

namespace quillora {

namespace {

Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

Json listed_content(std::optional<std::string>& text) {
    // A missing text becomes null while an empty one stays an empty string, so the two can be told
    // apart.
    if (!text)
        return nullptr;
    Json value(std::move(*text));
    // Moving from the string leaves the optional engaged; the reset makes it plainly empty.
    text.reset();
    return value;
}

} // namespace

Result<Json> list_proposal_changes(const Backend& backend, const std::string& project_id,
                                   const Proposal& proposal, MemoryAccount::Charge& room) {
    auto snapshot = TRY(load_blob_review(TRY(proposal_snapshot_path(backend, proposal))));
    // Each content is held as its text, then as the JSON text of the listing.
    auto listed = TRY(read_listed_changes(
        snapshot, BinaryRule::ZeroByteOrNotUtf8, ReadCost::TextAndDecoded, room,
        [&] { return check_stored_review_blobs(snapshot.stored, snapshot.folder); }));
    Json changes = Json::array();
    for (auto& change : listed) {
        Json record = Json::object();
        record["path"] = change.path;
        record["oldContent"] = listed_content(change.old_text);
        record["newContent"] = listed_content(change.new_text);
        record["kind"] = change.kind;
        record["binary"] = change.binary;
        changes.push_back(std::move(record));
    }
    return Json{{"id", proposal.id},
                {"workspaceId", proposal.id},
                {"projectId", project_id},
                {"threadId", optional_text(proposal.thread_id)},
                {"chatId", optional_text(proposal.chat_id)},
                {"error", optional_text(proposal.error)},
                {"turnId", optional_text(proposal.turn_id)},
                {"generation", proposal.generation},
                {"state", proposal.state},
                {"conflicts", proposal.conflicts},
                {"parent", optional_text(proposal.parent)},
                {"changes", std::move(changes)}};
}

// The charge is local here and ends with the call; a caller that wants it to last as long as the
// listing passes its own `room`.
Result<Json> list_proposal_changes(const Backend& backend, const std::string& project_id,
                                   const Proposal& proposal) {
    MemoryAccount::Charge room;
    return list_proposal_changes(backend, project_id, proposal, room);
}

} // namespace quillora

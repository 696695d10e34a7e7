#include "core/review/review_listing.hpp"

#include "core/backend/counted_read.hpp"
#include "core/backend/state_store.hpp"
#include "core/review/review_by_blobs.hpp"
#include "core/review/review_file.hpp"
#include "core/review/review_store.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/runtime/counted_growth.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <memory>
#include <set>

namespace quillora {

namespace {

// The bytes of `content` (a blob the review names), read into a text whose room the caller
// holds, and checked against the blob's id: "Cannot read review blob: <text>", "Corrupt review
// blob".
Result<std::string> read_blob_text(const ContentFile& content) {
    auto file = open_regular_file(content.file, Links::NoFollow);
    if (!file)
        return failure("Cannot read review blob: " + file.error());
    std::string text(static_cast<std::size_t>(content.size), '\0');
    auto* data = reinterpret_cast<std::uint8_t*>(text.data());
    std::size_t held = 0;
    Sha1Stream digest;
    while (held < text.size()) {
        auto read = file->read_some({data + held, text.size() - held});
        if (!read)
            return failure("Cannot read review blob: " + read.error());
        if (*read == 0)
            return failure("Corrupt review blob");
        digest.update(data + held, *read);
        held += *read;
    }
    std::uint8_t probe = 0;
    auto more = file->read_some({&probe, 1});
    if (!more)
        return failure("Cannot read review blob: " + more.error());
    if (*more != 0 || digest.finish_hex() != content.id)
        return failure("Corrupt review blob");
    return text;
}

// The content of a side, read; none when the side has no file there.
Result<std::optional<std::string>> read_side(const std::optional<ContentFile>& content) {
    if (!content)
        return std::optional<std::string>();
    return std::optional<std::string>(TRY(read_blob_text(*content)));
}

bool has_zero_byte(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

// A side's content as its JSON string, made as it is written; null when it has none to show.
JsonPiece content_piece(std::optional<std::string>& text) {
    if (!text)
        return std::string("null");
    return JsonStringOf{std::move(*text)};
}

// The changed paths of the review's top level, in path order.
std::vector<std::string> changed_paths(const BlobReview& review) {
    std::vector<std::string> paths;
    const auto& before = review.stored.before;
    const auto& after = review.stored.after;
    std::set<std::string> all;
    for (const auto* side : {&before, &after})
        for (const auto& [path, id] : *side)
            all.insert(path);
    for (const auto& path : all)
        if (blob_path_changed(before, after, path))
            paths.push_back(path);
    return paths;
}

// The room the contents of `paths` take at `cost`, refused by name when the whole could never
// hold them.
Result<std::size_t> listed_size(const BlobReview& review, const std::vector<std::string>& paths,
                                ReadCost cost) {
    const std::size_t largest = largest_counted_read(cost);
    std::uint64_t total = 0;
    for (const auto& path : paths) {
        for (const auto* side : {&review.stored.before, &review.stored.after}) {
            auto content = TRY(blob_content(review, *side, path));
            if (!content)
                continue;
            if (content->size > largest)
                return failure(larger_than_whole(
                    path + " (" + std::to_string(content->size) + " bytes)", largest));
            total += content->size;
        }
    }
    if (total > largest)
        return failure(larger_than_whole(
            "the changed files of the review (" + std::to_string(total) + " bytes)", largest));
    return static_cast<std::size_t>(total) * static_cast<std::size_t>(cost);
}

JsonPieces summary_pieces(bool active, const std::string& revision) {
    JsonPieces pieces;
    pieces.emplace_back(std::string("{\"active\":") + (active ? "true" : "false") +
                        ",\"changes\":[],\"revision\":\"" + revision + "\"}");
    return pieces;
}

} // namespace

Result<std::vector<ListedChange>> read_listed_changes(const BlobReview& review, BinaryRule rule,
                                                      ReadCost cost, MemoryAccount::Charge& room,
                                                      const std::function<Status()>& check) {
    auto paths = changed_paths(review);
    // Refused by the sizes of the blobs before any is read or checked.
    auto size = TRY(listed_size(review, paths, cost));
    TRY(check());
    TRY(take_room(room, size, ShutdownCheck(), RoomWait::AtOnce));
    std::vector<ListedChange> changes;
    changes.reserve(paths.size());
    for (auto& file : paths) {
        ListedChange change{file, {}, {}, "modified", false};
        change.old_text = TRY(read_side(TRY(blob_content(review, review.stored.before, file))));
        change.new_text = TRY(read_side(TRY(blob_content(review, review.stored.after, file))));
        change.kind = !change.old_text ? "added" : !change.new_text ? "deleted" : "modified";
        for (auto* side : {&change.old_text, &change.new_text}) {
            if (!*side)
                continue;
            bool text = is_valid_utf8(**side);
            change.binary = change.binary || !text ||
                            (rule == BinaryRule::ZeroByteOrNotUtf8 && has_zero_byte(**side));
            // Not shown: not kept.
            if (!text)
                side->reset();
        }
        changes.push_back(std::move(change));
    }
    return changes;
}

Result<JsonPieces> read_pending_review_pieces(const Backend& backend,
                                              const std::string& project_id) {
    auto guard = TRY(lock_projects(backend));
    auto path = TRY(review_file_path(backend, project_id));
    if (!exists_following_links(path)) {
        JsonPieces none;
        none.emplace_back(std::string("{\"active\":false,\"changes\":[]}"));
        return none;
    }
    // An active review is shown as its summary: nothing of it is decoded, no blob read.
    if (TRY(stored_review_is_active(path)))
        return summary_pieces(true, review_revision(Review()));
    auto review = TRY(load_blob_review(path));
    // Every blob is checked a piece at a time as the revision is made, as a whole load reads
    // them, once the sizes pass and before the contents are read.
    std::string revision;
    MemoryAccount::Charge room;
    auto changes =
        TRY(read_listed_changes(review, BinaryRule::NotUtf8, ReadCost::Text, room, [&]() -> Status {
            revision = TRY(blob_review_revision(review));
            return {};
        }));

    JsonPieces pieces;
    pieces.emplace_back(std::string("{\"active\":false,\"changes\":["));
    for (std::size_t i = 0; i < changes.size(); ++i) {
        auto& change = changes[i];
        pieces.emplace_back(std::string(i == 0 ? "" : ",") +
                            "{\"binary\":" + (change.binary ? "true" : "false") + ",\"kind\":\"" +
                            change.kind + "\",\"newContent\":");
        pieces.push_back(content_piece(change.new_text));
        pieces.emplace_back(std::string(",\"oldContent\":"));
        pieces.push_back(content_piece(change.old_text));
        pieces.emplace_back(",\"path\":" + Json(change.path).dump() + "}");
    }
    pieces.emplace_back("],\"revision\":\"" + revision + "\"}");
    pieces.emplace_back(KeptWhileWritten(std::make_shared<MemoryAccount::Charge>(std::move(room))));
    return pieces;
}

} // namespace quillora

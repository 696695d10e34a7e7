#include "core/review/keep_replay.hpp"

#include "core/backend/counted_read.hpp"
#include "core/backend/state_store.hpp"
#include "core/history/history_repository.hpp"
#include "core/history/repository_place.hpp"
#include "core/projects/registry.hpp"
#include "core/proposals/held_project_checks.hpp"
#include "core/review/history_acceptance.hpp"
#include "core/review/keep_by_blobs.hpp"
#include "core/review/pending_review.hpp"
#include "core/review/replay_claim.hpp"
#include "core/review/review_file.hpp"
#include "core/review/review_store.hpp"
#include "core/review/turn_review.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/hash.hpp"
#include "platform/json/json_cursor.hpp"
#include "platform/json/record_fields.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

namespace quillora {

namespace fs = std::filesystem;

namespace {

// How much an intent may hold after its review (its paths and flag) to be read here; a longer end
// is left to the reader of the whole intent.
constexpr std::size_t k_intent_tail_bytes = std::size_t{256} << 10;
// The room the replay holds while it reads: the made text's pieces, the file's, a blob's and the
// intent's end.
constexpr std::size_t k_intent_replay_room = std::size_t{1} << 20;

// The paths and flag of the text after an intent's review: ",\n  \"paths\": ..." up to the
// intent's end, read as the whole reader reads those members.
Result<std::optional<IntentBesideReview>> read_intent_tail(std::string tail) {
    if (!tail.starts_with(','))
        return std::optional<IntentBesideReview>();
    tail[0] = '{';
    JsonCursor in(tail);
    TRY(in.begin_object("struct AcceptanceIntent"));
    IntentBesideReview intent;
    RecordKeys seen(in, RepeatedKeys::Refuse);
    std::string key;
    while (TRY(in.next_key(key))) {
        if (key == "review")
            return std::optional<IntentBesideReview>();
        if (key == "paths") {
            TRY(seen.note(key));
            intent.paths = TRY(read_text_list(in));
        } else if (key == "implicit") {
            TRY(seen.note(key));
            intent.implicit = TRY(in.boolean_value("a boolean"));
        } else {
            TRY(in.skip_value());
        }
    }
    TRY(seen.require({"paths", "implicit"}));
    TRY(in.finish());
    return std::optional<IntentBesideReview>(std::move(intent));
}

// Deletes the intent file `path` when its SHA-1 is still `file_id`, under the data folder's lock.
Status remove_intent_if_same(const Backend& backend, const fs::path& path,
                             const std::string& file_id) {
    auto shared = TRY(lock_data_folder_across_processes(backend));
    auto file = open_regular_file(path, Links::NoFollow);
    if (!file)
        return exists_following_links(path) ? Status(failure(file.error())) : Status();
    auto hashed = TRY(hash_file_content(*file));
    if (hashed.id != file_id)
        return {};
    return remove_file(path);
}

} // namespace

Result<std::optional<IntentBesideReview>> match_intent_to_blob_review(const fs::path& path,
                                                                      const BlobReview& review) {
    auto file = TRY(open_regular_file(path, Links::NoFollow));
    Sha1Stream file_hash;
    std::vector<std::uint8_t> read(TextPieces::k_piece);
    bool same = true;
    // The file's bytes beside the made text's, a piece of the text at a time.
    auto compare = [&](std::string_view piece) -> Status {
        while (same && !piece.empty()) {
            auto got = TRY(file.read_some(
                std::span<std::uint8_t>(read.data(), std::min(read.size(), piece.size()))));
            if (got == 0 || std::memcmp(read.data(), piece.data(), got) != 0) {
                same = false;
                break;
            }
            file_hash.update(read.data(), got);
            piece.remove_prefix(got);
        }
        return same ? Status() : Status(failure("differs"));
    };
    auto failed = std::make_shared<Status>();
    PrettyJsonWriter out([&compare, failed](std::string_view piece) -> Status {
        auto passed = compare(piece);
        if (!passed && *failed)
            *failed = failure(passed.error());
        return passed;
    });
    out.begin_object();
    out.key("review");
    auto written = write_blob_level(out, review, review.stored, *failed);
    auto finished = out.finish();
    if (!same)
        return std::optional<IntentBesideReview>();
    TRY(std::move(written));
    TRY(std::move(finished));
    std::string tail;
    for (;;) {
        auto got = TRY(file.read_some(read));
        if (got == 0)
            break;
        file_hash.update(read.data(), got);
        if (tail.size() + got > k_intent_tail_bytes)
            return std::optional<IntentBesideReview>();
        tail.append(reinterpret_cast<const char*>(read.data()), got);
    }
    auto intent = read_intent_tail(std::move(tail));
    if (!intent || !*intent)
        return std::optional<IntentBesideReview>();
    (*intent)->file_id = file_hash.finish_hex();
    return intent;
}

Result<bool> replay_kept_intent_by_blobs(const Backend& backend, const std::string& project_id) {
    auto intent_path = TRY(accept_intent_path(backend, project_id));
    if (!exists_following_links(intent_path))
        return false;
    // Counted before a piece is read, waiting for room (no lock is held here) as the reader of the
    // whole intent waits.
    MemoryAccount::Charge room;
    TRY(take_room(room, k_intent_replay_room, backend.shutdown_check(), RoomWait::Wait));
    auto review_path = TRY(review_file_path(backend, project_id));
    std::optional<BlobReview> review;
    std::optional<IntentBesideReview> intent;
    std::optional<std::optional<FileLock>> claim;
    std::optional<OpenProject> project;
    std::string revision;
    {
        auto held = TRY(lock_projects(backend));
        if (!exists_following_links(review_path))
            return false;
        // A review that cannot be read by its blobs, or does not match the intent, is left to the
        // reader of the whole intent, which settles what cannot be repeated.
        auto loaded = load_blob_review(review_path);
        if (!loaded || loaded->stored.active)
            return false;
        review.emplace(std::move(*loaded));
        auto matched = match_intent_to_blob_review(intent_path, *review);
        if (!matched || !*matched || (*matched)->implicit)
            return false;
        intent = std::move(*matched);
        project.emplace(TRY(open_project(backend, project_id)));
        if (!history_has_first_version(project->project.root))
            return false;
        auto whole_revision = blob_review_revision(*review);
        if (!whole_revision)
            return false;
        revision = std::move(*whole_revision);
        claim.emplace(TRY(claim_replay_record(held, intent_path)));
        if (!*claim)
            return true;
    }
    const auto& root = project->project.root;
    const auto& paths = intent->paths;
    const auto operation_id = TRY(blob_review_revision(*review, paths));
    // The history step begins with the project as it was opened above.
    HistoryStepBeginning step;
    if (!step.begin(root) || !check_same_folder(root, project->handle, step.opening()) ||
        !check_kept_blob_files(root, project->handle, *review, paths)) {
        // The keep cannot be repeated; it may have got as far as the history before it was cut
        // short, and then the intent has done its work.
        if (history_holds_operation(backend, project_id, operation_id))
            (void)remove_intent_if_same(backend, intent_path, intent->file_id);
        return true;
    }
    std::optional<std::string> warning;
    auto recorded = [&]() -> Status {
        auto shutdown = backend.subscribe_shutdown();
        TRY(prepare_history_repository_from_disk(root, {}, &shutdown));
        return record_kept_blobs(backend, project_id, *review, paths, operation_id);
    }();
    if (!recorded)
        warning = recorded.error();
    note_history_warning(backend, project_id, warning);
    reach_accept_step(AcceptStep::HistoryRecorded);
    {
        auto held = lock_projects(backend);
        if (!held)
            return true;
        // The claim kept every other resolution off the review: one changed all the same is left
        // as it is, and the intent with it, for the next start.
        auto now = load_blob_review(review_path);
        if (!now || now->stored.active)
            return true;
        auto now_revision = blob_review_revision(*now);
        if (!now_revision || *now_revision != revision)
            return true;
        if (!store_blob_review_without(review_path, *now, paths))
            return true;
        reach_accept_step(AcceptStep::ReviewStored);
    }
    if (!warning || history_holds_operation(backend, project_id, operation_id)) {
        reach_accept_step(AcceptStep::BeforeIntentDeleted);
        (void)remove_intent_if_same(backend, intent_path, intent->file_id);
    }
    (void)emit_project_review(backend, {{"projectId", project_id}});
    return true;
}

} // namespace quillora

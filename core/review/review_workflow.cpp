#include "core/backend/state_store.hpp"
#include "core/review/accept_intents.hpp"
#include "core/review/history_acceptance.hpp"
#include "core/review/keep_replay.hpp"
#include "core/review/pending_review.hpp"
#include "core/review/replay_claim.hpp"
#include "core/review/review_file.hpp"
#include "core/review/review_store.hpp"
#include "core/review/turn_review.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/uuid.hpp"

#include <cerrno>

namespace quillora {

namespace {
constexpr std::string_view k_intent_prefix = "history-accept-";
constexpr std::string_view k_review_prefix = "review-";
constexpr std::string_view k_json_suffix = ".json";

bool is_store_name(std::string_view name, std::string_view prefix) {
    return name.size() >= prefix.size() + k_json_suffix.size() && name.starts_with(prefix) &&
           name.ends_with(k_json_suffix);
}

// The id between a store file's prefix and its ".json".
std::string store_id(const std::string& name, std::string_view prefix) {
    return name.substr(prefix.size(), name.size() - prefix.size() - k_json_suffix.size());
}

// The ids of the data folder's files with this prefix, in listing order. A folder that cannot be
// read, or fails midway, gives what was found.
std::vector<std::string> list_store_ids(const Backend& backend, std::string_view prefix) {
    std::vector<std::string> ids;
    auto folder = data_folder(backend);
    if (!folder)
        return ids;
    auto reader = Folder::open(*folder);
    while (reader) {
        auto entry = reader->next();
        if (!entry || !*entry)
            break;
        std::string name = (*entry)->name;
        if (is_store_name(name, prefix))
            ids.push_back(store_id(name, prefix));
    }
    return ids;
}

// Claims the project's intent `file` under the projects lock, after `step` (a step on the stores
// under that lock, if any) has run: nothing when the intent has changed since it was read or
// another instance's replay holds it.
template <class Step>
std::optional<FileLock> claim_intent(const Backend& backend, const std::string& project_id,
                                     const IntentFile& file, Step step) {
    auto held = lock_projects(backend);
    if (!held)
        return std::nullopt;
    auto now = read_accept_intent_file(backend, project_id);
    auto path = accept_intent_path(backend, project_id);
    if (!now || !*now || (*now)->text != file.text || !path)
        return std::nullopt;
    auto claimed = claim_replay_record(*held, *path);
    if (!claimed || !*claimed)
        return std::nullopt;
    step();
    return std::move(*claimed);
}

void replay_intent(const Backend& backend, const std::string& project_id,
                   const std::optional<IntentFile>& file) {
    if (!file)
        return;
    const AcceptanceIntent& intent = file->intent;
    auto review = review_file_path(backend, project_id);
    if (!review)
        return;
    if (intent.implicit) {
        // The chain is detached under the projects lock, as every change of the review; the
        // history step then runs outside it, the intent claimed.
        auto claim = claim_intent(backend, project_id, *file, [&] {
            if (exists_following_links(*review))
                (void)detach_previous_review(*review);
        });
        if (claim)
            (void)finish_accept_intent(backend, project_id);
        return;
    }
    if (!exists_following_links(*review)) {
        auto claim = claim_intent(backend, project_id, *file, [] {});
        if (claim)
            (void)finish_accept_intent(backend, project_id);
        return;
    }
    if (replay_kept_intent(backend, project_id, *file))
        return;
    // The acceptance got as far as the history and the review before it was cut short: the
    // intent has done its work, unless another instance has put a newer one in its place.
    const auto& saw = intent.review;
    if (history_holds_acceptance(backend, project_id, saw, intent.paths))
        (void)remove_accept_intent_if_unchanged(backend, project_id, file->text);
}

} // namespace

std::vector<std::string> accept_intent_projects(const Backend& backend) {
    return list_store_ids(backend, k_intent_prefix);
}

Status replay_accept_intent(const Backend& backend, const std::string& project_id) {
    // A keep whose review is still stored is finished through the review's blobs, its intent
    // compared with them a piece at a time, never read whole.
    if (TRY(replay_kept_intent_by_blobs(backend, project_id)))
        return {};
    // Read holding no lock: the start-ups of several projects wait for room rather than hold
    // their intents past the whole together.
    auto file = TRY(read_accept_intent_file(backend, project_id, RoomWait::Wait));
    replay_intent(backend, project_id, file);
    return {};
}

std::vector<std::string> stored_review_projects(const Backend& backend) {
    return list_store_ids(backend, k_review_prefix);
}

void remove_orphaned_review_blobs(const Backend& backend) {
    constexpr std::string_view blobs_suffix = ".blobs";
    auto folder = data_folder(backend);
    if (!folder)
        return;
    std::vector<std::string> orphans;
    {
        auto reader = Folder::open(*folder, Links::NoFollow);
        while (reader) {
            auto entry = reader->next();
            if (!entry || !*entry)
                break;
            auto name = (*entry)->name_view();
            if ((*entry)->type != EntryType::Folder || !name.starts_with(k_review_prefix) ||
                !name.ends_with(blobs_suffix))
                continue;
            // Only the blob folder of a review file named by a project id in canonical form.
            auto id = name.substr(k_review_prefix.size(),
                                  name.size() - k_review_prefix.size() - blobs_suffix.size());
            auto parsed = parse_uuid(id);
            if (parsed && *parsed == id)
                orphans.emplace_back(id);
        }
    }
    if (orphans.empty())
        return;
    // Under both locks: a review being stored writes its blobs before its file.
    auto guard = lock_projects(backend);
    auto parent = Folder::open(*folder, Links::NoFollow);
    if (!guard || !parent)
        return;
    for (const auto& id : orphans) {
        auto review = std::string(k_review_prefix) + id + std::string(k_json_suffix);
        // Kept while its review file is there, or may be (a failure other than a missing file).
        auto review_info = parent->info(review.c_str());
        if (review_info || review_info.error() != os_error_text(ENOENT))
            continue;
        auto blobs = std::string(k_review_prefix) + id + std::string(blobs_suffix);
        auto info = parent->info(blobs.c_str());
        if (info && info->type == EntryType::Folder)
            (void)remove_tree_in(*parent, blobs, info->identity());
    }
}

} // namespace quillora

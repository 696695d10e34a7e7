/*
 * Answers three questions about a project's history: which versions it has, what differs between
 * two commits, and what text a file had in one commit. Each query begins a HistoryReading, runs
 * its reader on the repository held there and returns the outcome through the reading's answer.
 * Git names files relative to the repository, so the log and the diff cut the project's prefix off
 * each path and drop the paths outside it. File texts are charged to the process's memory account
 * before their blobs are loaded. The log and diff results have their JSON forms here too.
 */
#include "core/history/queries.hpp"

#include "core/backend/counted_read.hpp"
#include "core/history/commit_message.hpp"
#include "core/history/history_reading.hpp"
#include "core/history/repo_access.hpp"
#include "core/projects/project_handle.hpp"
#include "core/projects/project_paths.hpp"
#include "platform/runtime/counted_growth.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <unordered_map>

namespace quillora {

OrderedJson snapshot_info_to_json(const SnapshotInfo& info) {
    OrderedJson value = OrderedJson::object();
    value["id"] = info.id;
    value["message"] = info.message;
    value["timestamp"] = info.timestamp;
    value["labels"] = info.labels;
    value["changed_files"] = info.changed_files;
    return value;
}

OrderedJson file_diff_to_json(const FileDiff& diff) {
    OrderedJson value = OrderedJson::object();
    value["file_path"] = diff.file_path;
    value["status"] = diff.status;
    // A side without text is written as null, not left out: the file does not exist on that side,
    // or its blob is binary or could not be looked up.
    value["old_content"] = diff.old_content ? OrderedJson(*diff.old_content) : OrderedJson();
    value["new_content"] = diff.new_content ? OrderedJson(*diff.new_content) : OrderedJson();
    return value;
}

namespace {

using LabelIndex = std::unordered_map<std::string, std::vector<std::string>>;

// The labels by the commit each names (a tag object peeled to its commit), read as the reading
// holds the repository.
LabelIndex build_label_index(const HistoryReading& reading) {
    LabelIndex index;
    auto tags = reading.tags();
    // Tags that cannot be read cost only the labels: the log is still answered, with empty label
    // lists.
    if (!tags)
        return index;
    for (auto& [name, id] : *tags) {
        if (!is_valid_utf8(name))
            continue;
        git_object* object = nullptr;
        if (git_object_lookup(&object, reading.repo(), &id, GIT_OBJECT_ANY) < 0)
            continue;
        ObjectHandle owned(object);
        git_object* peeled = nullptr;
        std::string key;
        // A tag object T that points to commit C is filed under C, and a plain tag on C peels to C
        // itself, so both are found by the commit's id. A tag on a tree or a blob has no commit to
        // peel to; it is filed under its own object's id, which no commit in the log matches.
        if (git_object_peel(&peeled, object, GIT_OBJECT_COMMIT) == 0) {
            key = oid_hex(*git_object_id(peeled));
            git_object_free(peeled);
        } else {
            key = oid_hex(*git_object_id(object));
        }
        index[key].push_back(std::move(name));
    }
    return index;
}

// The size of the blob `id` from the object's header alone (0 when it cannot be read: the
// lookup meets it again).
std::size_t blob_header_size(git_repository* repo, const git_oid& id) {
    git_odb* odb = nullptr;
    if (git_repository_odb(&odb, repo) < 0)
        return 0;
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_INVALID;
    int read = git_odb_read_header(&size, &type, odb, &id);
    git_odb_free(odb);
    return read < 0 ? 0 : size;
}

// Refuses the blob `id` of the file `path` when it and its text could never be held in the
// process's whole, before it is loaded: its size is read from the object's header alone.
Status check_blob_size(git_repository* repo, const git_oid& id, const std::string& path) {
    std::size_t size = blob_header_size(repo, id);
    std::size_t largest = largest_counted_read(ReadCost::TextAndDecoded);
    if (size > largest)
        return failure(larger_than_whole(path + " (" + std::to_string(size) + " bytes)", largest));
    return {};
}

// What a query holds while it reads its texts, counted in the process's account at once (the
// read holds the project operation lock, so it never waits for room there; its answer waits for
// room once the lock is let go): the texts kept so far, and the blob being read beside its text.
// A blob whose read would take what is kept past the whole is refused before it is loaded,
// naming it.
class TextsRead {
  public:
    Status before(git_repository* repo, const git_oid& id, const std::string& path) {
        // The blob is judged alone first and then beside the texts already kept, so the message
        // tells a file that is too large by itself from one that only finds no room next to the
        // others.
        TRY(check_blob_size(repo, id, path));
        std::size_t size = blob_header_size(repo, id);
        std::size_t largest = largest_counted_read(ReadCost::Text);
        // The size counts twice because the raw blob and the text made from it exist together for
        // a moment. With 10 MB kept and a blob of 4 MB, the need is 10 + 2 * 4 = 18 MB.
        std::size_t holds = m_kept + 2 * size;
        if (holds > largest)
            return failure(larger_than_whole(path + " beside the texts read before it (" +
                                                 std::to_string(holds) + " bytes)",
                                             largest));
        // Asks only for the difference to what is already charged: with 10 MB charged and 18 MB
        // needed, 8 MB more.
        return take_room(m_room, holds - m_room.bytes(), ShutdownCheck{}, RoomWait::AtOnce, path);
    }
    // The blob is gone and `text` kept.
    void after(const std::optional<std::string>& text) {
        // A blob that gave no text adds nothing, so the charge falls back to the earlier texts. A
        // 4 MB text beside 10 MB kept brings the charge from 18 MB down to 14 MB.
        m_kept += text ? text->size() : 0;
        m_room.shrink_to(m_kept);
    }

  private:
    // Bytes of the texts already placed in the answer, without the blob being read. It grows only
    // in after, so each before must be followed by its after, or the next blob is judged against
    // too small a sum.
    std::size_t m_kept = 0;
    MemoryAccount::Charge m_room;
};

// Gives nothing both for a blob that cannot be looked up and for a binary one; callers cannot tell
// the two apart. Git judges binary content by a heuristic over its beginning, so a blob that
// passes may still hold invalid UTF-8, which lossy_utf8 replaces.
std::optional<std::string> blob_text(git_repository* repo, const git_oid& id) {
    git_blob* blob = nullptr;
    if (git_blob_lookup(&blob, repo, &id) < 0)
        return std::nullopt;
    BlobHandle owned(blob);
    if (git_blob_is_binary(blob))
        return std::nullopt;
    return lossy_utf8(std::string_view(static_cast<const char*>(git_blob_rawcontent(blob)),
                                       static_cast<std::size_t>(git_blob_rawsize(blob))));
}

} // namespace

// The phrase opens each failure, so a caller taking two ids can say which one was malformed.
// Success only means that the text has the form of an id, not that such an object exists.
Result<git_oid> parse_object_id(const std::string& id, const std::string& phrase) {
    git_oid oid;
    if (id.size() > GIT_OID_HEXSZ)
        return failure(phrase + "unable to parse OID - too long; class=Invalid (3)");
    // An abbreviated id parses (its missing digits count as zeros) and then names no commit.
    if (int code = git_oid_fromstrp(&oid, id.c_str()); code < 0)
        return failure(phrase + git_error_text(code));
    return oid;
}

namespace {

// A malformed id fails with the caller's phrase, while an id that parses but names no commit, such
// as that of a tree, fails with "Commit not found: ".
Result<CommitHandle> lookup_commit(git_repository* repo, const std::string& id,
                                   const char* invalid_phrase) {
    auto oid = TRY(parse_object_id(id, invalid_phrase));
    return git_make<CommitHandle>(
        [&](git_commit** out) { return git_commit_lookup(out, repo, &oid); }, "Commit not found: ");
}

} // namespace

namespace {

// Walks back from HEAD and keeps the commits that changed at least one file inside the project.
// Both `limit` and `offset` count only those commits, so paging is not disturbed by commits that
// touch other parts of the repository.
Result<std::vector<SnapshotInfo>> read_log(const HistoryReading& reading,
                                           const std::filesystem::path& project,
                                           std::uint32_t limit, std::uint32_t offset) {
    git_repository* repo = reading.repo();
    auto labels = build_label_index(reading);
    auto walk =
        TRY(git_make<RevwalkHandle>([&](git_revwalk** out) { return git_revwalk_new(out, repo); },
                                    "Failed to create revwalk: "));
    std::vector<SnapshotInfo> result;
    // A HEAD that cannot be read fails the list: it is never answered as a history without
    // versions.
    auto head = TRY(reading.read_head_id());
    if (!head)
        return result;
    if (int code = git_revwalk_push(walk.get(), &*head); code < 0)
        return failure("Failed to push HEAD: " + git_error_text(code));
    // Topological order keeps each commit ahead of its parents even when clocks disagreed; the
    // commit time orders the rest, newest first.
    if (int code = git_revwalk_sorting(walk.get(), GIT_SORT_TOPOLOGICAL | GIT_SORT_TIME); code < 0)
        return failure("Sort error: " + git_error_text(code));
    auto prefix = TRY(document_prefix(repo, project));
    std::uint32_t seen = 0;
    git_oid id;
    for (;;) {
        int step = git_revwalk_next(&id, walk.get());
        if (step == GIT_ITEROVER)
            break;
        if (step < 0)
            return failure("Revwalk error: " + git_error_text(step));
        auto commit = TRY(git_make<CommitHandle>(
            [&](git_commit** out) { return git_commit_lookup(out, repo, &id); },
            "Failed to find commit: "));
        std::vector<std::string> repo_paths;
        // A commit is compared with its first parent only, so a merge lists what it brought into
        // that parent's line. A tree that cannot be read stays null, which git takes as an empty
        // tree.
        if (git_commit_parentcount(commit.get()) > 0) {
            TreeHandle old_tree, new_tree;
            git_commit* parent = nullptr;
            if (git_commit_parent(&parent, commit.get(), 0) == 0) {
                CommitHandle owned(parent);
                git_tree* tree = nullptr;
                if (git_commit_tree(&tree, parent) == 0)
                    old_tree.reset(tree);
            }
            git_tree* tree = nullptr;
            if (git_commit_tree(&tree, commit.get()) == 0)
                new_tree.reset(tree);
            git_diff* diff = nullptr;
            if (git_diff_tree_to_tree(&diff, repo, old_tree.get(), new_tree.get(), nullptr) == 0) {
                DiffHandle owned(diff);
                for (std::size_t i = 0; i < git_diff_num_deltas(diff); ++i) {
                    auto delta = git_diff_get_delta(diff, i);
                    const char* path =
                        delta->new_file.path ? delta->new_file.path : delta->old_file.path;
                    repo_paths.push_back(path ? path : "");
                }
            }
        } else {
            // The first commit has no parent, so it is compared with an empty tree and each of its
            // files counts as changed. Unlike above, a tree or diff that cannot be had here fails
            // the whole log.
            auto tree = TRY(git_make<TreeHandle>(
                [&](git_tree** out) { return git_commit_tree(out, commit.get()); }));
            auto diff = TRY(git_make<DiffHandle>([&](git_diff** out) {
                return git_diff_tree_to_tree(out, repo, nullptr, tree.get(), nullptr);
            }));
            for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
                auto delta = git_diff_get_delta(diff.get(), i);
                repo_paths.push_back(delta->new_file.path ? delta->new_file.path : "");
            }
        }
        std::vector<std::string> changed;
        // Converted to UTF-8 before the prefix is cut, so the paths placed in the answer are text
        // that JSON can hold.
        for (const auto& repo_path : repo_paths)
            if (auto inside = strip_document_prefix(prefix, lossy_utf8(repo_path)))
                changed.push_back(std::move(*inside));
        // Must come before the offset and limit are looked at, or commits outside the project
        // would use up places on a page.
        if (changed.empty())
            continue;
        // With offset 2 and limit 3, the first two matching commits only raise `seen`, the next
        // three are kept, and the sixth ends the walk. If there is no sixth, the walk runs to the
        // end of the history.
        if (seen < offset) {
            ++seen;
            continue;
        }
        if (result.size() >= limit)
            break;
        SnapshotInfo info;
        info.id = oid_hex(id);
        const char* message = git_commit_message(commit.get());
        // A message that is not UTF-8 becomes empty instead of having its bytes replaced, as is
        // done for paths.
        info.message = message && is_valid_utf8(message) ? message : "";
        // Git gives the committer's time in seconds since the Unix epoch.
        info.timestamp = git_commit_time(commit.get());
        if (auto found = labels.find(info.id); found != labels.end())
            info.labels = found->second;
        info.changed_files = std::move(changed);
        result.push_back(std::move(info));
        ++seen;
    }
    return result;
}

} // namespace

Result<std::vector<SnapshotInfo>> history_log(const std::filesystem::path& project,
                                              std::uint32_t limit, std::uint32_t offset) {
    HistoryReading reading;
    TRY(reading.begin(project));
    return reading.answer(read_log(reading, project, limit, offset));
}

namespace {

// The order of the ids sets the direction: `from_id` is the old side, so swapping them turns
// "added" into "deleted". Both ids are parsed before either commit is looked up, so a malformed
// `to_id` is reported ahead of an unknown `from_id`.
Result<std::vector<FileDiff>> read_diff(git_repository* repo, const std::filesystem::path& project,
                                        const std::string& from_id, const std::string& to_id) {
    auto from_oid = TRY(parse_object_id(from_id, "Invalid from_id: "));
    auto to_oid = TRY(parse_object_id(to_id, "Invalid to_id: "));
    auto from = TRY(git_make<CommitHandle>(
        [&](git_commit** out) { return git_commit_lookup(out, repo, &from_oid); },
        "Commit not found: "));
    auto to = TRY(git_make<CommitHandle>(
        [&](git_commit** out) { return git_commit_lookup(out, repo, &to_oid); },
        "Commit not found: "));
    auto from_tree = TRY(git_make<TreeHandle>(
        [&](git_tree** out) { return git_commit_tree(out, from.get()); }, "Tree error: "));
    auto to_tree = TRY(git_make<TreeHandle>(
        [&](git_tree** out) { return git_commit_tree(out, to.get()); }, "Tree error: "));
    auto diff = TRY(git_make<DiffHandle>(
        [&](git_diff** out) {
            // No rename detection is run on the result, so a moved file appears as one deleted and
            // one added entry.
            return git_diff_tree_to_tree(out, repo, from_tree.get(), to_tree.get(), nullptr);
        },
        "Diff error: "));
    auto prefix = TRY(document_prefix(repo, project));
    std::vector<FileDiff> result;
    TextsRead texts;
    for (std::size_t i = 0; i < git_diff_num_deltas(diff.get()); ++i) {
        auto delta = git_diff_get_delta(diff.get(), i);
        const char* path = delta->new_file.path   ? delta->new_file.path
                           : delta->old_file.path ? delta->old_file.path
                                                  : "";
        auto relative = strip_document_prefix(prefix, lossy_utf8(path));
        if (!relative)
            continue;
        FileDiff entry;
        entry.file_path = std::move(*relative);
        // Whatever is neither an addition nor a deletion counts as modified, a change of the file
        // mode alone included; both sides then hold the same content.
        entry.status = delta->status == GIT_DELTA_ADDED     ? "added"
                       : delta->status == GIT_DELTA_DELETED ? "deleted"
                                                            : "modified";
        // An added file has no old blob and a deleted one no new blob, so that side is skipped and
        // stays empty. The old side is settled before the new one is measured: with 10 MB kept, an
        // old text of 3 MB and a new one of 4 MB, the charge goes to 16, back to 13, up to 21 and
        // ends at 17 MB.
        if (entry.status != "added") {
            TRY(texts.before(repo, delta->old_file.id, entry.file_path));
            entry.old_content = blob_text(repo, delta->old_file.id);
            texts.after(entry.old_content);
        }
        if (entry.status != "deleted") {
            TRY(texts.before(repo, delta->new_file.id, entry.file_path));
            entry.new_content = blob_text(repo, delta->new_file.id);
            texts.after(entry.new_content);
        }
        result.push_back(std::move(entry));
    }
    return result;
}

Result<std::string> read_file_at(git_repository* repo, const std::filesystem::path& project,
                                 const std::string& snapshot_id, const std::string& file_path) {
    auto commit = TRY(lookup_commit(repo, snapshot_id, "Invalid snapshot_id: "));
    auto tree = TRY(git_make<TreeHandle>(
        [&](git_tree** out) { return git_commit_tree(out, commit.get()); }, "Tree error: "));
    auto repo_path = TRY(document_repo_path(repo, project, file_path));
    // The lookup starts at the root of the commit's tree, so it needs the path relative to the
    // repository, not to the project. A folder is found here as well and fails later, at the blob
    // lookup.
    auto entry = TRY(git_make<TreeEntryHandle>(
        [&](git_tree_entry** out) {
            return git_tree_entry_bypath(out, tree.get(), repo_path.c_str());
        },
        "File not found in snapshot: "));
    TextsRead texts;
    // Has to precede the blob lookup, which loads the content. No call to after follows, since
    // this is the only text read.
    TRY(texts.before(repo, *git_tree_entry_id(entry.get()), file_path));
    auto blob = TRY(git_make<BlobHandle>(
        [&](git_blob** out) { return git_blob_lookup(out, repo, git_tree_entry_id(entry.get())); },
        "Blob error: "));
    // The diff leaves such a side empty, but here the text is the whole answer, so a binary file
    // is a failure.
    if (git_blob_is_binary(blob.get()))
        return failure("Binary file");
    return lossy_utf8(std::string_view(static_cast<const char*>(git_blob_rawcontent(blob.get())),
                                       static_cast<std::size_t>(git_blob_rawsize(blob.get()))));
}

} // namespace

Result<std::vector<FileDiff>> diff_snapshots(const std::filesystem::path& project,
                                             const std::string& from_id, const std::string& to_id) {
    HistoryReading reading;
    TRY(reading.begin(project));
    return reading.answer(read_diff(reading.repo(), project, from_id, to_id));
}

Result<std::string> file_at_snapshot(const std::filesystem::path& project,
                                     const std::string& snapshot_id, const std::string& file_path) {
    HistoryReading reading;
    TRY(reading.begin(project));
    // The path's way is walked from the project folder the step holds open, never following a
    // link: a folder on it swapped for one is refused, and nothing outside the project is looked
    // at.
    auto way = resolve_project_path(*reading.place().opening, project, file_path);
    // Only the outcome of the check is used, not the resolved path: the text comes from the
    // commit's tree, never from the disk. The failure too is returned through the reading, as the
    // other results are.
    if (!way)
        return reading.answer(Result<std::string>(failure(way.error())));
    return reading.answer(read_file_at(reading.repo(), project, snapshot_id, file_path));
}

} // namespace quillora

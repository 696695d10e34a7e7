#include "core/history/snapshots.hpp"

#include "core/history/commit_message.hpp"
#include "core/history/content_file.hpp"
#include "core/history/history_state.hpp"
#include "core/history/history_step.hpp"
#include "core/history/ignore_matcher.hpp"
#include "core/history/named_files.hpp"
#include "core/history/project_files.hpp"
#include "core/history/recording.hpp"
#include "core/history/repository_place.hpp"
#include "core/history/restore.hpp"
#include "core/history/streamed_files.hpp"
#include "core/projects/tree_scan.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/uuid.hpp"

#include <cstring>
#include <memory>
#include <vector>

namespace quillora {

SnapshotResult snapshot_history(const std::filesystem::path& project, const std::string& message,
                                HistoryStop stop) {
    return create_history_snapshot(project, message, stop);
}

SnapshotResult snapshot_history(HistoryStep& step, const std::string& message, HistoryStop stop) {
    return create_history_snapshot(step, message, stop);
}

SnapshotResult create_history_snapshot(const std::filesystem::path& project,
                                       const std::string& message, HistoryStop stop) {
    // Inside a step already begun on the project (a restore's checkpoint), its beginning holds.
    HistoryStep step;
    TRY(step.begin(project));
    return create_history_snapshot(step, message, stop);
}

SnapshotResult create_history_snapshot(HistoryStep& step, const std::string& message,
                                       HistoryStop stop) {
    const auto& project = step.project();
    auto guard = TRY(lock_history(project, stop));
    // The read and the recording check everything against where the step began: a project
    // folder or git folder swapped since then is refused, never taken for the project's.
    TRY(check_repository_place(step.place()));
    TRY(settle_interrupted_restore(guard, project));
    auto id = new_uuid_v4();
    ObservedFiles observed;
    observed.operation_id = id;
    auto captured = TRY(capture_worktree(guard, step, &observed, FilePatch{}, stop));
    auto recorded =
        TRY(record_history_operation(guard, step, std::move(id), message, std::move(captured.patch),
                                     &observed, stop, std::move(captured.blobs)));
    TRY(warn_unrecorded_names(guard, project, captured.unrecorded, captured.nested));
    return recorded;
}

Result<WorktreeCapture> capture_worktree(const HistoryGuard& held,
                                         const std::filesystem::path& project,
                                         ObservedFiles* observed, const FilePatch& kept,
                                         HistoryStop stop) {
    HistoryStep step;
    TRY(step.begin(project));
    return capture_worktree(held, step, observed, kept, stop);
}

Result<WorktreeCapture> capture_worktree(const HistoryGuard& held, HistoryStep& step,
                                         ObservedFiles* observed, const FilePatch& kept,
                                         HistoryStop stop) {
    WorktreeCapture captured;
    // Large files are never held whole: their blobs are written as streams before the operation
    // is captured, which names them.
    std::vector<StreamedFile> large;
    captured.patch = TRY(worktree_changes_against_head(held, step, captured.unrecorded, observed,
                                                       stop, &large, &captured.nested));
    if (!kept.empty()) {
        std::erase_if(large, [&](const StreamedFile& file) { return kept.contains(file.path); });
        for (const auto& [path, content] : kept) {
            captured.patch.erase(path);
            if (content)
                captured.patch.emplace(path, content);
        }
    }
    captured.blobs = TRY(write_streamed_files(held, step, large, observed, stop));
    return captured;
}

Status warn_unrecorded_names(const HistoryGuard&, const std::filesystem::path& project,
                             const std::vector<std::string>& unrecorded,
                             const std::vector<std::string>& nested) {
    auto left_out = take_left_out_ignore_files(project);
    if (unrecorded.empty() && left_out.empty() && nested.empty())
        return {};
    // Named in the warning rather than dropped without a word.
    auto state = TRY(load_history_state(project));
    std::string warning;
    if (!unrecorded.empty()) {
        warning = "Not recorded (file name is not valid UTF-8): ";
        for (std::size_t i = 0; i < unrecorded.size(); ++i)
            warning += (i ? ", " : "") + unrecorded[i];
    }
    if (!nested.empty()) {
        warning += warning.empty() ? "" : "; ";
        warning += "Not recorded (another repository inside the project): ";
        for (std::size_t i = 0; i < nested.size(); ++i)
            warning += (i ? ", " : "") + nested[i];
    }
    if (!left_out.empty())
        warning += (warning.empty() ? "" : "; ") + left_out_ignore_files_warning(left_out);
    state.warning = std::move(warning);
    return save_history_state(project, state);
}

Status warn_unrecorded_project_names(const HistoryGuard& held,
                                     const std::filesystem::path& project) {
    std::vector<std::string> unrecorded;
    // Listed through the step's opening of the project, never through its path again.
    HistoryStepBeginning step;
    TRY(step.begin(project));
    TRY(list_held_project_files(step.opening(), project, unrecorded));
    return warn_unrecorded_names(held, project, unrecorded);
}

SnapshotResult record_accepted_in_history(const std::filesystem::path& project,
                                          const std::string& operation_id, FilePatch patch,
                                          const std::vector<std::string>& prompts,
                                          const std::optional<std::string>& commit_subject,
                                          std::vector<std::string>* ignored, HistoryStop stop,
                                          const ContentFiles* streamed) {
    auto guard = TRY(lock_history(project, stop));
    // The reads of HEAD and the recording check against where the keep began.
    HistoryStepBeginning step;
    TRY(step.begin(project));
    return commit_accepted_changes(guard, project, operation_id, std::move(patch), prompts,
                                   commit_subject, ignored, stop, streamed);
}

std::string ignored_paths_warning(const std::vector<std::string>& paths) {
    std::string warning = "Not recorded (ignored by the repository's ignore rules): ";
    for (std::size_t i = 0; i < paths.size(); ++i)
        warning += (i ? ", " : "") + paths[i];
    return warning;
}

namespace {

// Whether `bytes` hold no zero byte and are valid UTF-8.
bool holds_valid_text(ByteView bytes) {
    return !std::memchr(bytes.data(), 0, bytes.size()) &&
           is_valid_utf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

// The size of the blob `id`, read from its header.
Result<std::uint64_t> blob_size(git_repository* repo, const git_oid& id) {
    auto odb =
        TRY(git_make<OdbHandle>([&](git_odb** out) { return git_repository_odb(out, repo); }));
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_BLOB;
    if (int code = git_odb_read_header(&size, &type, odb.get(), &id); code < 0)
        return failure(git_error_text(code));
    return std::uint64_t{size};
}

// The size of the blob `id` and whether it is valid text, read as a stream where the object
// database can give one (a loose object), else read whole.
Result<SizedContent> sized_blob(git_repository* repo, const git_oid& id) {
    auto odb =
        TRY(git_make<OdbHandle>([&](git_odb** out) { return git_repository_odb(out, repo); }));
    git_odb_stream* stream = nullptr;
    std::size_t size = 0;
    git_object_t type = GIT_OBJECT_BLOB;
    if (git_odb_open_rstream(&stream, &size, &type, odb.get(), &id) == 0) {
        std::unique_ptr<git_odb_stream, void (*)(git_odb_stream*)> held(stream,
                                                                        git_odb_stream_free);
        std::vector<char> buffer(std::size_t{1} << 18);
        TextCheck check;
        std::uint64_t read = 0;
        for (;;) {
            int count = git_odb_stream_read(stream, buffer.data(), buffer.size());
            if (count < 0)
                return failure(git_error_text(count));
            if (count == 0)
                break;
            read += static_cast<std::uint64_t>(count);
            check.feed(reinterpret_cast<const std::uint8_t*>(buffer.data()),
                       static_cast<std::size_t>(count));
        }
        if (read == size)
            return SizedContent{size, check.finish()};
    }
    git_blob* blob = nullptr;
    if (int code = git_blob_lookup(&blob, repo, &id); code < 0)
        return failure(git_error_text(code));
    BlobHandle held_blob(blob);
    auto data = static_cast<const std::uint8_t*>(git_blob_rawcontent(blob));
    ByteView bytes(data, static_cast<std::size_t>(git_blob_rawsize(blob)));
    return SizedContent{bytes.size(), holds_valid_text(bytes)};
}

// Takes out of `patch` each content it holds as a stand-in for a file of `streamed`: one small
// enough to be summarised line by line comes back into the patch whole; the others are written
// into the repository as streams (their blobs to `blobs`, a content HEAD holds already left out)
// and summarised by their sizes (`sized`). HEAD's blob of such a path is read alone, and let go
// before the next.
Status take_streamed_changes(const HistoryGuard& held, HistoryStep& step,
                             const TreeEntryIds& tracked, const ContentFiles& streamed,
                             FilePatch& patch, StreamedBlobs& blobs,
                             std::map<std::string, ChangeSummary>& sized, HistoryStop stop) {
    auto* repo = TRY(step.repository());
    std::vector<StreamedFile> files;
    std::map<std::string, std::pair<std::optional<SizedContent>, SizedContent>> sides;
    for (auto it = patch.begin(); it != patch.end();) {
        auto kept = streamed.find(it->first);
        if (!it->second || kept == streamed.end()) {
            ++it;
            continue;
        }
        TRY(check_not_stopped(stop));
        const auto& [path, content] = *kept;
        auto entry = tracked.find(path);
        std::optional<SizedContent> old;
        if (entry != tracked.end())
            old = TRY(sized_blob(repo, entry->second.id));
        if ((old ? old->size : 0) + content.size <= k_line_summary_bytes) {
            Bytes whole;
            whole.reserve(static_cast<std::size_t>(content.size));
            TRY(stream_content_file(content, [&whole](std::string_view piece) -> Status {
                whole.insert(whole.end(), piece.begin(), piece.end());
                return {};
            }));
            it->second = std::move(whole);
            ++it;
            continue;
        }
        auto file = TRY(open_regular_file(content.file, Links::NoFollow));
        bool text = TRY(file_is_valid_text(file));
        auto reopened = TRY(open_regular_file(content.file, Links::NoFollow));
        auto info = TRY(reopened.info());
        if (info.size != content.size)
            return failure(content.file.native() + ": changed while it was read");
        StreamedFile kept_file{path, TRY(join_document_path(TRY(step.prefix()), path)),
                               std::move(reopened), info, std::nullopt};
        if (entry != tracked.end())
            kept_file.head = entry->second.id;
        files.push_back(std::move(kept_file));
        sides[path] = {old, SizedContent{content.size, text}};
        it = patch.erase(it);
    }
    blobs = TRY(write_streamed_files(held, step, files, nullptr, stop));
    for (const auto& [path, versions] : sides)
        if (blobs.contains(path))
            sized.emplace(path, summarize_sized_change(path, versions.first, versions.second));
    return {};
}

} // namespace

SnapshotResult commit_accepted_changes(const HistoryGuard& held,
                                       const std::filesystem::path& project,
                                       const std::string& operation_id, FilePatch patch,
                                       const std::vector<std::string>& prompts,
                                       const std::optional<std::string>& commit_subject,
                                       std::vector<std::string>* ignored, HistoryStop stop,
                                       const ContentFiles* streamed) {
    // The settle, the recording and the warning of unrecorded names all go through one opening
    // of the project: the caller's step, or one begun here (a recovered application has none).
    HistoryStep step;
    TRY(step.begin(project));
    // Like every history write, never on top of a restore stopped half-way.
    TRY(settle_interrupted_restore(held, project));
    auto* repo = TRY(step.repository());
    auto tree = head_tree(repo);
    auto tracked = TRY(collect_tree_ids(repo, project, tree.get()));
    auto prefix = step.prefix();
    IgnoreMatcher ignore(repo);
    for (auto it = patch.begin(); it != patch.end();) {
        bool keep = tracked.contains(it->first);
        if (!keep && !is_generated_file(it->first) && prefix) {
            auto repo_path = join_document_path(*prefix, it->first);
            if (repo_path) {
                bool left_out = TRY(ignore.ignored(*repo_path));
                keep = !left_out;
                // An added file the history cannot hold is named rather than dropped unseen.
                if (left_out && it->second && ignored)
                    ignored->push_back(it->first);
            }
        }
        it = keep ? std::next(it) : patch.erase(it);
    }
    // The contents kept on disk go into the repository as streams first; one small enough to be
    // compared line by line comes back into the patch whole, its previous content read below.
    StreamedBlobs streamed_blobs;
    std::map<std::string, ChangeSummary> sized;
    if (streamed)
        TRY(take_streamed_changes(held, step, tracked, *streamed, patch, streamed_blobs, sized,
                                  stop));
    // The message describes the patched files only: of HEAD's files only theirs are read, and
    // read where the blobs hold them, which live (with the repository) until it is made.
    std::vector<BlobHandle> blobs;
    PreviousContents previous;
    for (const auto& [path, content] : patch) {
        TRY(check_not_stopped(stop));
        auto entry = tracked.find(path);
        if (entry == tracked.end())
            continue;
        // A blob of HEAD too large to be compared line by line is never read whole: its change
        // is told by its sizes.
        if (TRY(blob_size(repo, entry->second.id)) > k_line_summary_bytes) {
            std::optional<SizedContent> now;
            if (content) {
                git_oid id;
                if (int code = git_odb_hash(&id, content->data(), content->size(), GIT_OBJECT_BLOB);
                    code < 0)
                    return failure(git_error_text(code));
                if (git_oid_equal(&id, &entry->second.id))
                    continue;
                now = SizedContent{content->size(), holds_valid_text(*content)};
            }
            sized.emplace(
                path, summarize_sized_change(path, TRY(sized_blob(repo, entry->second.id)), now));
            continue;
        }
        git_blob* blob = nullptr;
        if (int code = git_blob_lookup(&blob, repo, &entry->second.id); code < 0)
            return failure(git_error_text(code));
        blobs.emplace_back(blob);
        auto data = static_cast<const std::uint8_t*>(git_blob_rawcontent(blob));
        previous[path] = ByteView(data, static_cast<std::size_t>(git_blob_rawsize(blob)));
    }
    auto message = compose_agent_commit(previous, patch, sized);
    previous.clear();
    blobs.clear();
    tree.reset();
    if (commit_subject) {
        auto split = message.find("\n\n");
        message = *commit_subject + "\n\n" +
                  (split == std::string::npos ? std::string() : message.substr(split + 2));
    }
    if (!prompts.empty()) {
        message += "\n\nUser prompts:\n";
        for (std::size_t i = 0; i < prompts.size(); ++i)
            message += (i ? "\n\n---\n\n" : "") + prompts[i];
    }
    auto recorded =
        TRY(record_history_operation(held, step, operation_id, std::move(message), std::move(patch),
                                     nullptr, stop, std::move(streamed_blobs)));
    (void)warn_unrecorded_project_names(held, project);
    return recorded;
}

} // namespace quillora

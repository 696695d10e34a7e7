/*
 * Keeps reviewed files using the blob ids of a BlobReview, so that contents pass through in pieces
 * instead of being loaded whole. The kept files are checked against the disk, the acceptance
 * intent is written as JSON, and the kept contents are recorded in the project's history under an
 * operation id the caller supplies. The functions share no state beyond the review and paths
 * handed to them, and the caller sets their order. The replay of an interrupted keep also uses the
 * level writer, comparing its output with an intent file, so a change to the JSON layout changes
 * what that replay matches.
 */
#include "core/review/keep_by_blobs.hpp"

#include "core/history/repo_access.hpp"
#include "core/history/snapshots.hpp"
#include "core/projects/file_access.hpp"
#include "core/projects/project_paths.hpp"
#include "core/projects/registry.hpp"
#include "core/review/review_coding.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/json/pretty_writer.hpp"

#include <memory>

namespace quillora {

namespace fs = std::filesystem;

// Recurses into `previous`, nesting one object per earlier level. An early return leaves objects
// open in `out`, so the output is only usable after success.
Status write_blob_level(PrettyJsonWriter& out, const BlobReview& review, const StoredReview& level,
                        const Status& failed) {
    out.begin_object();
    write_review_head(out, level);
    for (const auto* side : {&level.before, &level.after}) {
        out.key(side == &level.before ? "before" : "after");
        out.begin_object();
        for (const auto& [path, id] : *side) {
            out.key(path);
            auto content = TRY(blob_content(review, *side, path));
            out.begin_byte_list();
            TRY(stream_content_file(*content, [&out, &failed](std::string_view piece) -> Status {
                // `failed` refers to a status that the writer's sink sets while this runs, so it
                // is tested again before every piece; a full disk then stops the reading of a
                // large blob early.
                if (!failed)
                    return failure(failed.error());
                out.byte_list_part(
                    {reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
                return {};
            }));
            out.end_byte_list();
        }
        out.end_object();
    }
    if (level.previous) {
        out.key("previous");
        TRY(write_blob_level(out, review, *level.previous, failed));
    }
    out.end_object();
    return {};
}

Status check_kept_blob_files(const fs::path& root, ProjectHandle& project, const BlobReview& review,
                             const std::vector<std::string>& paths) {
    for (const auto& path : paths) {
        if (!blob_path_changed(review.stored.before, review.stored.after, path))
            return failure("No pending change for this file");
        TRY(resolve_project_path(root, path));
        auto after = TRY(blob_content(review, review.stored.after, path));
        auto as_left = project_file_holds_content(project, path, after ? &*after : nullptr);
        if (!as_left)
            return failure(system_text_alone(as_left.error()));
        if (*as_left)
            continue;
        // Reached only when the disk differs from the review's result, so the history is not
        // consulted for files that match.
        if (history_path_state(root, path))
            continue;
        return failure("File changed on disk: " + path + ". Refresh the review before accepting.");
    }
    return {};
}

Status write_blob_accept_intent(const fs::path& target, const BlobReview& review,
                                const std::vector<std::string>& paths, bool implicit) {
    // The top review counts as a level: one with two earlier reviews gives 3. Exactly
    // k_max_review_chain levels pass, and counting first bounds the recursion before the target is
    // touched.
    std::size_t levels = 0;
    for (const StoredReview* level = &review.stored; level; level = level->previous.get())
        ++levels;
    if (levels > k_max_review_chain)
        return failure(k_review_chain_too_deep);
    return write_file_atomic_streamed(target, [&](const ByteSink& sink) -> Status {
        // The sink's first failure, seen by the writing of the contents.
        auto failed = std::make_shared<Status>();
        PrettyJsonWriter out([sink, failed](std::string_view piece) -> Status {
            auto passed = sink(piece);
            if (!passed && *failed)
                *failed = failure(passed.error());
            return passed;
        });
        out.begin_object();
        out.key("review");
        auto written = write_blob_level(out, review, review.stored, *failed);
        // When the sink failed, its own error is returned; otherwise the error came from reading a
        // blob.
        if (!written)
            return *failed ? written : *failed;
        out.key("paths");
        write_text_list(out, paths);
        out.key("implicit");
        out.boolean(implicit);
        out.end_object();
        return out.finish();
    });
}

Status record_kept_blobs(const Backend& backend, const std::string& project_id,
                         const BlobReview& review, const std::vector<std::string>& paths,
                         const std::string& operation_id) {
    auto project = TRY(find_project(backend, project_id));
    FilePatch changes;
    ContentFiles streamed;
    for (const auto& path : paths) {
        auto after = TRY(blob_content(review, review.stored.after, path));
        if (!after) {
            changes[path] = std::nullopt;
            continue;
        }
        changes[path] = content_stand_in(*after);
        streamed.emplace(path, std::move(*after));
    }
    auto shutdown = backend.subscribe_shutdown();
    TRY(record_accepted_in_history(project.root, operation_id, std::move(changes),
                                   review.stored.history_prompts, std::nullopt, nullptr, &shutdown,
                                   &streamed));
    return {};
}

// A repository that cannot be opened gives false, just like one without commits.
bool history_has_first_version(const fs::path& root) {
    auto repo = open_history_repo(root);
    return repo && static_cast<bool>(head_commit(repo->get()));
}

} // namespace quillora

/*
 * Answers requests about the artifacts of a pending review: a report on its state, the source
 * boxes for a range of lines, and the PDF. Each request begins with read_review, which holds the
 * projects lock only until it returns. A report then builds the "after" artifact without that
 * lock, stores the outcome and lets recheck compare everything again, because the review or the
 * files may have changed meanwhile. The other operations build nothing and serve artifacts that
 * the review itself names.
 */
#include "core/visual/visual_operations.hpp"

#include "core/backend/state_store.hpp"
#include "core/latex/existing_pdf.hpp"
#include "core/latex/source_box.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/tree_scan.hpp"
#include "core/review/review.hpp"
#include "core/review/review_file.hpp"
#include "core/services/service_args.hpp"
#include "core/visual/artifact_build.hpp"
#include "core/visual/artifact_store.hpp"
#include "core/visual/location_cache.hpp"
#include "core/visual/manifest.hpp"
#include "core/visual/visual_record.hpp"
#include "core/visual/visual_state.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/hash.hpp"
#include "platform/text/lossy_utf8.hpp"

namespace quillora {

namespace {

constexpr const char* k_changed_outside = "Project files changed outside this review.";

std::string_view as_text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string short_answer(const char* state, const char* error = nullptr) {
    Json answer = Json::object();
    answer["state"] = state;
    if (error)
        answer["error"] = error;
    return answer.dump();
}

// The captured path-to-revision map of the artifact `after`, taken from its manifest.
// snapshots_differ compares it with the project's present files.
Result<std::map<std::string, std::string>>
recorded_inputs(const Backend& backend, const std::string& project_id, const std::string& after) {
    auto folder = TRY(artifact_dir(backend, project_id, after));
    auto bytes = TRY(read_file_no_follow(folder / "manifest.json"));
    auto manifest = TRY(parse_manifest(as_text(bytes)));
    return std::move(manifest.inputs);
}

// The project's files now, read through one opening of its folder: a link or another folder put
// at the registered path, or in a sub-folder's place, meanwhile is never read.
Result<ScanMap> current_files(const Backend& backend, const std::string& project_id) {
    auto project = TRY(open_project(backend, project_id));
    return scan_held_project_files(project.handle, project.project.root);
}

// Whether the scanned files differ from the recorded revisions, path by path in order.
bool snapshots_differ(const std::map<std::string, std::string>& recorded, const ScanMap& current) {
    // Equal sizes are needed before the loop, since `file` advances once per recorded entry and is
    // not checked against the end. With recorded a, c and current a, b, the second round finds b
    // in place of c and reports a difference. The contents are hashed only when the paths agree.
    if (recorded.size() != current.size())
        return true;
    auto file = current.begin();
    for (const auto& [path, revision] : recorded) {
        if (file->first != path || sha1_hex(file->second) != revision)
            return true;
        ++file;
    }
    return false;
}

// What the first read of every operation found.
struct FirstRead {
    bool review_exists = false;
    ReviewVisualState state;
    bool changed = false;
};

// A review file that does not exist is a normal result, with review_exists left false. The
// project's files are scanned and compared only for a report, so for the other operations
// `changed` stays false whatever happened to the files.
Result<FirstRead> read_review(const Backend& backend, const std::string& project_id, bool report) {
    auto guard = TRY(lock_projects(backend));
    auto path = TRY(review_file_path(backend, project_id));
    FirstRead read;
    if (!file_info(path, Links::Follow))
        return read;
    read.review_exists = true;
    read.state = TRY(load_visual_state(path));
    if (!report)
        return read;
    auto files = TRY(current_files(backend, project_id));
    // Without an "after" artifact there is no recorded snapshot to compare with, and the review
    // counts as unchanged.
    if (read.state.visual && read.state.visual->after) {
        auto recorded = TRY(recorded_inputs(backend, project_id, *read.state.visual->after));
        read.changed = snapshots_differ(recorded, files);
    }
    return read;
}

// The recheck after the build: a short "stale" answer when the stored review moved on or the
// project changed meanwhile, else the working record.
Result<std::string> recheck(const Backend& backend, const std::string& project_id,
                            const VisualReview& working) {
    auto path = TRY(review_file_path(backend, project_id));
    // Held until the function returns, so the stored state and the project's files are both
    // examined under the same hold of the lock.
    auto guard = TRY(lock_projects(backend));
    auto stored = TRY(load_visual_state(path));
    // The answer would describe another round of the review if a turn is active again, the
    // baseline is gone, or the generation or the "after" artifact differs. That case carries no
    // error text, unlike the changed files below.
    if (stored.active || !stored.visual || stored.visual->generation != working.generation ||
        stored.visual->after != working.after)
        return short_answer("stale");
    if (working.after) {
        auto recorded = TRY(recorded_inputs(backend, project_id, *working.after));
        auto files = TRY(current_files(backend, project_id));
        if (snapshots_differ(recorded, files))
            return short_answer("stale", k_changed_outside);
    }
    // The caller's working record is returned, not the stored one, so the answer carries the state
    // and error that this report has just worked out.
    return serialize_visual_review(working).dump();
}

// Without an "after" artifact there is nothing to build: the answer is "unavailable", and that
// state is not stored. Otherwise "ready" takes both a successful build of "after" and a recorded
// "before"; this function does not build "before" itself.
Result<std::string> visual_report(const Backend& backend, const std::string& project_id,
                                  VisualReview working) {
    if (!working.after) {
        working.state = "unavailable";
        return recheck(backend, project_id, working);
    }
    auto built = build_visual_review(backend, project_id, *working.after);
    // A build cut short by the shutdown is not the review's outcome: nothing is stored, and the
    // next start builds it again.
    if (!built && backend.shutdown_check().raised())
        return std::unexpected(std::move(built).error());
    // A failed build makes its own message the review's error. A successful one clears the error
    // if "before" exists; without "before" an earlier error is kept, apart from the shutdown's
    // text.
    if (!built) {
        working.state = "unavailable";
        working.error = built.error();
    } else if (working.before) {
        working.state = "ready";
        working.error.reset();
    } else {
        working.state = "unavailable";
        // An earlier version stored the shutdown's failure as the outcome; it was never one.
        if (working.error == k_shutting_down)
            working.error.reset();
    }
    TRY(update_visual_state(backend, project_id, working.generation, working.after, working.state,
                            working.error));
    return recheck(backend, project_id, working);
}

// The folder of the review's artifact named by `artifactId`.
Result<std::filesystem::path> artifact_folder(const Backend& backend, const std::string& project_id,
                                              const Json& args, const VisualReview& visual) {
    // An id counts only if it equals one of the review's two recorded ids character for character,
    // and an absent one matches nothing. So an id that artifact_dir would accept by its shape is
    // still refused when it belongs to another review.
    auto artifact_id = TRY(require_string_arg(args, "artifactId"));
    if (artifact_id != visual.before && artifact_id != visual.after)
        return failure("Artifact does not belong to this review");
    return artifact_dir(backend, project_id, artifact_id);
}

// The artifact's PDF, read through the process's memory account (read_counted_pdf).
Result<PdfAnswer> read_artifact_pdf(const Backend& backend, const std::filesystem::path& folder) {
    auto path = folder / "output.pdf";
    auto file = TRY(open_regular_file(path, Links::NoFollow));
    AnswerMemory memory{backend.shutdown_check(), {}};
    auto bytes = TRY(read_counted_pdf(file, lossy_path_text(path), memory));
    // The memory charge is handed on together with the bytes it accounts for, so it is not given
    // up when `memory` goes out of scope here.
    return PdfAnswer{std::move(bytes), std::move(memory.charge)};
}

Result<std::string> serve_artifact(const Backend& backend, const std::string& project_id,
                                   const std::string& operation, const Json& args,
                                   const VisualReview& visual) {
    // Resolved before the operation is looked at, so an artifact id that is missing or foreign is
    // reported ahead of an unknown operation.
    auto folder = TRY(artifact_folder(backend, project_id, args, visual));
    if (operation == "visual_locations") {
        auto boxes = TRY(cached_locations(folder / "locations.json"));
        auto path = TRY(require_string_arg(args, "path"));
        auto start = unsigned_arg(args, "start");
        if (!start)
            return failure("Missing start");
        auto end = unsigned_arg(args, "end");
        if (!end)
            return failure("Missing end");
        OrderedJson answer = OrderedJson::array();
        for (const auto& box : *boxes)
            if (box.file == path && *start <= box.line && box.line <= *end)
                answer.push_back(to_json(box));
        return answer.dump();
    }
    if (operation == "visual_pdf") {
        auto pdf = TRY(read_artifact_pdf(backend, folder));
        // The PDF is written out as a JSON array of its bytes; run_visual_pdf hands over the same
        // bytes without this conversion.
        std::string answer;
        append_json_byte_array(answer, pdf.bytes);
        return answer;
    }
    return failure("Unknown visual operation");
}

} // namespace

// Applies the same checks in the same order as run_visual_operation does for its non-report
// operations: the review exists, has a baseline and is not active. Project files are not scanned,
// so a PDF can still be fetched after they have changed.
Result<PdfAnswer> run_visual_pdf(const Backend& backend, const std::string& project_id,
                                 const Json& args) {
    auto read = TRY(read_review(backend, project_id, false));
    if (!read.review_exists)
        return failure("Review is no longer pending");
    if (!read.state.visual)
        return failure("This review has no captured baseline");
    if (read.state.active)
        return failure("Review is still active");
    auto folder = TRY(artifact_folder(backend, project_id, args, *read.state.visual));
    return read_artifact_pdf(backend, folder);
}

// The checks run from a missing review through a missing baseline to an active review, and the
// first that applies decides. For a report each of them is an ordinary answer with a state; for
// the other operations the same condition is a failure.
Result<std::string> run_visual_operation(const Backend& backend, const std::string& project_id,
                                         const std::string& operation, const Json& args) {
    bool report = operation == "visual_report";
    auto read = TRY(read_review(backend, project_id, report));
    if (!read.review_exists) {
        if (report)
            return short_answer("unavailable");
        return failure("Review is no longer pending");
    }
    if (!read.state.visual) {
        if (report)
            return short_answer("unavailable", "This review has no captured baseline.");
        return failure("This review has no captured baseline");
    }
    if (read.state.active) {
        if (report)
            return short_answer("preparing");
        return failure("Review is still active");
    }
    // Tested before visual_report, so that no build is started for a project whose files already
    // differ from the capture.
    if (report && read.changed)
        return short_answer("stale", k_changed_outside);
    if (report)
        return visual_report(backend, project_id, std::move(*read.state.visual));
    return serve_artifact(backend, project_id, operation, args, *read.state.visual);
}

// Follows the chain of previous reviews to its end and passes over levels without a baseline. Ids
// are added to what `ids` already holds, so one set can gather several reviews, and an artifact
// named at two levels appears once.
void collect_review_artifacts(const Review& review, std::set<std::string>& ids) {
    for (const Review* level = &review; level; level = level->previous.get()) {
        if (!level->visual)
            continue;
        if (level->visual->before)
            ids.insert(*level->visual->before);
        if (level->visual->after)
            ids.insert(*level->visual->after);
    }
}

} // namespace quillora

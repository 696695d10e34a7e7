/*
 * Copies files left open by the project's read into the repository's object database, with one
 * piece of content in memory at a time. The overload that takes a project path begins a step and
 * hands it to the other, which checks the repository's place, begins a step marker and then
 * streams the files in order. The first failure ends the run with an error in place of the map,
 * even when earlier files already have their blobs written.
 */
#include "core/history/streamed_files.hpp"

#include "core/history/history_step.hpp"
#include "core/history/repository_place.hpp"
#include "core/history/storage/git_support.hpp"
#include "core/history/storage/step_marker.hpp"

#include <algorithm>
#include <span>
#include <vector>

namespace quillora {

namespace {

using OdbStreamHandle = GitHandle<git_odb_stream, git_odb_stream_free>;

// The piece of a file held at once.
constexpr std::size_t k_piece_bytes = std::size_t{1} << 20;

std::string changed_text(const std::filesystem::path& shown) {
    return shown.string() + ": changed while the history read it; nothing was recorded, try again";
}

} // namespace

Result<git_oid> write_blob_stream(git_odb* odb, File& file, std::uint64_t size,
                                  const std::filesystem::path& shown, HistoryStop stop) {
    // A blob's id covers its length as well as its bytes, so libgit2 must be told `size` before
    // the first piece; the loop and the probe after it hold the file to exactly that.
    auto stream = TRY(git_make<OdbStreamHandle>([&](git_odb_stream** out) {
        return git_odb_open_wstream(out, odb, size, GIT_OBJECT_BLOB);
    }));
    // At least one byte even for an empty file; a file of 3 MiB gets a buffer of 1 MiB.
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(
        std::min<std::uint64_t>(k_piece_bytes, std::max<std::uint64_t>(size, 1))));
    std::uint64_t done = 0;
    while (done < size) {
        TRY(check_not_stopped(stop));
        // Never past `size`: 2.5 MiB goes as 1 MiB, 1 MiB and 512 KiB when reads come back full. A
        // short read only adds a turn, since `done` moves by what came.
        auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - done));
        auto count = file.read_some(std::span(piece.data(), wanted));
        if (!count)
            return failure(shown.string() + ": " + count.error());
        if (*count == 0)
            return failure(changed_text(shown));
        if (int code = git_odb_stream_write(stream.get(),
                                            reinterpret_cast<const char*>(piece.data()), *count);
            code < 0)
            return failure(git_error_text(code));
        done += *count;
    }
    // A byte past `size` means the file grew; without this probe its first `size` bytes would pass
    // for the whole.
    std::uint8_t more = 0;
    auto beyond = file.read_some(std::span(&more, 1));
    if (!beyond)
        return failure(shown.string() + ": " + beyond.error());
    if (*beyond != 0)
        return failure(changed_text(shown));
    git_oid id{};
    if (int code = git_odb_stream_finalize_write(&id, stream.get()); code < 0)
        return failure(git_error_text(code));
    return id;
}

Result<StreamedBlobs> write_streamed_files(const HistoryGuard& held,
                                           const std::filesystem::path& project,
                                           std::vector<StreamedFile>& files,
                                           ObservedFiles* observed, HistoryStop stop) {
    if (files.empty())
        return StreamedBlobs{};
    HistoryStep step;
    TRY(step.begin(project));
    return write_streamed_files(held, step, files, observed, stop);
}

Result<StreamedBlobs> write_streamed_files(const HistoryGuard& held, HistoryStep& step,
                                           std::vector<StreamedFile>& files,
                                           ObservedFiles* observed, HistoryStop stop) {
    StreamedBlobs blobs;
    if (files.empty())
        return blobs;
    const auto& project = step.project();
    const RepositoryPlace& place = step.place();
    // Written into the repository the step began with, through the git folder it holds, as a
    // recording writes its objects.
    auto* repo = TRY(step.repository());
    TRY(check_repository_place(place, repo));
    TRY(hold_repository_objects(place, repo));
    // The marker must begin and note the objects before the loop, so that no blob is written ahead
    // of it.
    auto marker = TRY(StepMarker::begin(held, repo, held_git_path(place, repo)));
    TRY(marker.note_objects());
    auto odb =
        TRY(git_make<OdbHandle>([&](git_odb** out) { return git_repository_odb(out, repo); }));
    for (auto& streamed : files) {
        TRY(check_not_stopped(stop));
        TRY(check_repository_place_after_writes(place, repo));
        auto id = TRY(write_blob_stream(odb.get(), streamed.file, streamed.info.size,
                                        project / streamed.path, stop));
        // Noted before the comparison with HEAD, so that a file whose content did not change is
        // noted too.
        if (observed)
            observed->files[streamed.repo_path] = observed_entry(streamed.info, id);
        // An untracked file has no `head` and is always answered.
        if (streamed.head && git_oid_equal(&*streamed.head, &id))
            continue;
        blobs.emplace(streamed.path, id);
    }
    return blobs;
}

} // namespace quillora

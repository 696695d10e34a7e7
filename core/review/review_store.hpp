#pragma once

#include "core/backend/shutdown_check.hpp"
#include "core/review/review.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/flush_batch.hpp"
#include "platform/fs/record_batch.hpp"
#include "platform/result.hpp"

#include <filesystem>
#include <functional>
#include <string>

namespace quillora {

struct StoredReview;

// The stored form of a review (a pending project review, a proposal snapshot): a JSON file that
// names each file version by the SHA-1 of its bytes, the bytes kept once each in the blob folder
// beside it. None of these take a lock; callers hold the projects lock around their
// read-change-store sequences of one file.

// The file's path with its extension replaced by "blobs" (added when it has none).
std::filesystem::path review_blob_folder(const std::filesystem::path& review_file);

// Stores `bytes` as a blob of the folder; returns the id. A file of that name in place may be a
// leftover of a write that was stopped before its review named it (never flushed, or its data
// lost): it is kept only when it holds the blob's bytes (holds_review_blob), else written again.
// The blob, kept or written, is not flushed but noted in `written`, which the caller flushes
// (flush_review_blobs) before a review file names it. Safe on several threads at once for
// different ids.
[[nodiscard]] Result<std::string> write_review_blob(const std::filesystem::path& folder,
                                                    const Bytes& bytes, FlushBatch& written);
// The same for bytes whose id the caller has just computed with sha1_hex.
[[nodiscard]] Status write_review_blob(const std::filesystem::path& folder, const std::string& id,
                                       const Bytes& bytes, FlushBatch& written);

// Stores the rest of the open `source` (read from its current position to its end) as a blob of
// the folder, hashed and written a piece at a time as it is read, never held whole: the way for a
// file of any size. Returns its id; a blob in place that holds the same bytes is kept (the copy is
// dropped), else the copy takes its name; either is noted in `written` as write_review_blob notes
// it. `stop` is heard between pieces (k_shutting_down), and a file that grows past the size it
// had when the copy began is refused ("changed while it was read"), so that neither a very large
// file nor one that another program keeps writing holds the caller without end.
// Fails with the system's text, leaving no partial file.
[[nodiscard]] Result<std::string>
write_review_blob_streamed(const std::filesystem::path& folder, File& source, FlushBatch& written,
                           const ShutdownCheck& stop = ShutdownCheck());

// Stores the rest of the open `source` as a blob of the folder, as write_review_blob_streamed does,
// for a file of any size: a small file is read whole and stored as write_review_blob stores it; a
// larger one is first hashed a piece at a time, and copied a piece at a time only when no blob
// holding its bytes is in place (one that does is noted in `written`). Never holds a large file
// whole. Fails with the system's text.
[[nodiscard]] Result<std::string> write_review_blob_of_file(const std::filesystem::path& folder,
                                                            File& source, FlushBatch& written);

// Refuses a name that no blob can have: "Invalid review blob identifier" unless it is 40
// hexadecimal digits, "Corrupt review blob" for upper-case ones (blob names are lower case).
[[nodiscard]] Status check_review_blob_id(const std::string& id);

// Whether the file at `blob` (a link there is not followed: false) holds `size` bytes whose SHA-1
// is `id`. Reads the whole file a piece at a time when its size is right.
[[nodiscard]] bool holds_review_blob(const std::filesystem::path& blob, const std::string& id,
                                     std::uint64_t size);

// Puts the blobs noted in `written` on disk, with their folders (FlushBatch::flush): blobs are
// the only copy of the files as they were before a turn, so none may be named by a review file
// that a power cut could leave without it. Fails with the system's text.
[[nodiscard]] Status flush_review_blobs(FlushBatch& written);

// What the review store has put on disk, in order: each blob and blob folder once flushed, each
// review file once written.
enum class ReviewWriteStep { BlobFlushed, BlobFolderFlushed, ReviewFileWritten };
// Installs a hook called with each step and its path (tests only; null removes it), on the
// thread that flushed or wrote. Not thread-safe: set it before reviews are stored.
void set_review_write_hook(std::function<void(ReviewWriteStep, const std::filesystem::path&)> hook);

// The verified bytes of a blob, read through the process's memory account: its size is counted
// before it is read (at once, as a reader holding the projects lock must) and a blob the whole
// could never hold is refused by name before a byte is read ("<path>: larger than …").
// "Invalid review blob identifier" (no file opened), "Cannot read review blob: <system text>",
// "Corrupt review blob". With BlobRoom::HeldByCaller nothing is counted here: the caller has
// taken room for the blob's size already (with the others it reads), so it is never counted twice.
enum class BlobRoom { Counted, HeldByCaller };
[[nodiscard]] Result<Bytes> read_review_blob(const std::filesystem::path& folder,
                                             const std::string& id,
                                             BlobRoom room = BlobRoom::Counted);

// Reads a review file in either form (blob ids with "formatVersion", or the older inline form).
// With `summary_if_active`, an active review comes back with every other field empty and no blob
// read. Fails with the system's text, the reader's message, "Unsupported review format", a blob
// failure or k_review_chain_too_deep.
[[nodiscard]] Result<Review> load_stored_review(const std::filesystem::path& path,
                                                bool summary_if_active);
[[nodiscard]] Result<Review> load_stored_review_any(const std::filesystem::path& path);
// The stored form of a review file (blob ids, no blob read): a file of the older inline form has
// its contents stored as blobs of its folder (flushed) and named so, the file itself left as it
// is. Fails with the system's text, the reader's message or "Unsupported review format".
[[nodiscard]] Result<StoredReview>
load_stored_review_naming_blobs(const std::filesystem::path& path);
// Whether the review file at `path` (in either form) is active, as load_stored_review with
// `summary_if_active` finds it: its text read and its syntax checked, nothing decoded, no blob
// read. Fails as that load fails before it decodes.
[[nodiscard]] Result<bool> stored_review_is_active(const std::filesystem::path& path);
// The stored form of a review file that names its blobs (with "formatVersion"), read without any
// blob; none for a file of the older inline form, left as it is. Fails with the system's text,
// the reader's message or "Unsupported review format".
[[nodiscard]] Result<std::optional<StoredReview>>
load_stored_review_if_naming_blobs(const std::filesystem::path& path);
// Reads and checks every blob a stored review names, at every level of its chain, a piece at a
// time and never whole, failing as a whole load of it fails ("Unsupported review format" for a
// level of another form, then the first bad blob's failure in the order a whole load reads them).
[[nodiscard]] Status check_stored_review_blobs(const StoredReview& stored,
                                               const std::filesystem::path& folder);
// The same without the files that a level holds unchanged on both sides: only the paths whose
// versions differ are kept. Every blob is still read and checked, so the load fails as a whole
// load does.
[[nodiscard]] Result<Review> load_stored_review_changes(const std::filesystem::path& path);
// One side of the top level of a stored review file (`before_side`, else the after side), failing
// exactly as a whole load does: every blob of the chain is still read and checked once.
[[nodiscard]] Result<FileMap> load_stored_review_side(const std::filesystem::path& path,
                                                      bool before_side);

// Writes the new blobs and flushes them together, then the review file (atomically), then deletes
// the blobs no level of the stored chain names. A failure leaves the earlier file intact.
[[nodiscard]] Status store_review(const std::filesystem::path& path, const Review& review);

// The same, staged in `batch` (see RecordBatch): the new blobs are written and noted in
// `batch.files()`, the review file is staged, named when the batch is placed; then the blobs no
// level names are deleted.
[[nodiscard]] Status stage_review(const std::filesystem::path& path, const Review& review,
                                  RecordBatch& batch);

// Writes the review file of a review whose blobs are already in its blob folder and on disk
// (atomically), then deletes the blobs that no level of it names. A chain longer than
// k_max_review_chain is refused with k_review_chain_too_deep before anything is written.
[[nodiscard]] Status store_review_naming_blobs(const std::filesystem::path& path,
                                               const StoredReview& review);

// The same, staged in `batch` (see RecordBatch) rather than written: the review file is named when
// the batch is placed, once its blobs, noted in `batch.files()` or on disk before, are flushed
// with it; then the blobs that no level of it names are deleted. Nothing is written for a chain
// refused with k_review_chain_too_deep.
[[nodiscard]] Status stage_review_naming_blobs(const std::filesystem::path& path,
                                               const StoredReview& review, RecordBatch& batch);

// Puts the records staged in `batch` and the blobs noted in its files on disk together
// (RecordBatch::commit), each blob and folder flushed reported to the review write hook as
// flush_review_blobs reports them. Fails with the system's text.
[[nodiscard]] Status commit_review_records(RecordBatch& batch);

// Deletes the review file (a failure, a missing file included, leaves the blobs), then its blob
// folder (failures ignored).
[[nodiscard]] Status remove_stored_review(const std::filesystem::path& path);

// In an active review file, sets "previous" to null, keeping every other member and the file's
// form; reads no blob. Other files are left as they are.
[[nodiscard]] Status detach_previous_review(const std::filesystem::path& path);

} // namespace quillora

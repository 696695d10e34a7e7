#pragma once

#include "core/history/history_state.hpp"
#include "platform/json/byte_array.hpp"
#include "platform/result.hpp"

#include <git2.h>

#include <functional>
#include <vector>

namespace quillora {

// Test seam: called on the thread that writes it, before the blob of each index is written; a
// failure it answers is that blob's failure. None by default.
void set_blob_write_hook(std::function<Status(std::size_t index)> hook);

// Writes each of `contents` as a loose blob into the object database of `repo` and answers
// their ids, in order: the objects git_blob_create_from_buffer writes, byte for byte, and no more
// durable than its (libgit2 flushes nothing unless the process asked it to). Megabytes of
// contents are written on up to four threads, the caller's among them: the object database is
// safe to share between threads, and each thread writes through streams of its own. `stop` is
// heard before each blob. Fails with the library's text for the lowest index whose blob could not
// be written, or "Backend is shutting down", once every thread has ended; the blobs written by
// then stay in the repository, named by nothing.
[[nodiscard]] Result<std::vector<git_oid>>
write_blobs(git_repository* repo, const std::vector<const Bytes*>& contents, HistoryStop stop);

} // namespace quillora

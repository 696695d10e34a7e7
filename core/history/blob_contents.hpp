#pragma once

// A blob's content read a piece at a time, and a file on disk hashed as git hashes a blob: for
// the steps that bring a version's files back (a restore, its roll back and its undo), which
// compare by blob id and never hold a large file whole.

#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file.hpp"
#include "platform/result.hpp"

#include <git2.h>

#include <cstdint>
#include <string>

namespace quillora {

// Refuses, before anything is read, the blob `id` that can only be read whole (a packed object)
// and that the process's whole could never hold: "<shown> (<size> bytes): larger than the W
// bytes the program may hold". A loose blob, read as a stream, passes at any size. A blob that
// cannot be found fails with "<shown>: " and the library's text.
[[nodiscard]] Status check_blob_readable(git_repository* repo, const git_oid& id,
                                         const std::string& shown);

// Hands the content of the blob `id` to `sink` a piece at a time: a loose object of the
// repository's own object folder is inflated here (its size is then no bound: LoosePieceReads),
// checked against its id as it ends; another one the object database gives as a stream, where it
// can; otherwise it is read whole, its size counted in the process's memory account while it is
// held (refused as check_blob_readable refuses it). A content that ends before or after the size
// its header states, or is not the blob `id`, fails with "<shown>: the stored object is damaged"
// (what reached the sink then is to be dropped). Other failures give the library's text or the
// sink's.
[[nodiscard]] Status stream_blob(git_repository* repo, const git_oid& id, const std::string& shown,
                                 const ByteSink& sink);

// The blob id git gives the rest of `file` (`size` bytes from where it stands), read a piece at
// a time. A file that ends before `size` bytes or holds more fails with "<shown>: changed while
// it was read".
[[nodiscard]] Result<git_oid> hash_file_as_blob(File& file, std::uint64_t size,
                                                const std::string& shown);

} // namespace quillora

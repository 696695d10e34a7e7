#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// Every file opened by name on a thread that serves a command, by our code or by a library inside
// the process (libgit2 above all, which derives its names itself: configuration and its includes,
// gitdir, commondir, reference chains, ignore files, the index), is judged on the opened
// descriptor, never on its name.
//
// The construction: the program defines the opening calls itself (open, open64, openat,
// openat64, their fortified forms, creat and fopen; guarded_opens_linux.cpp). Being defined in
// the executable, they come before the C library's (and the sanitizer's) for every caller in the
// process, the shared libraries' calls through their PLT included. They go to the kernel
// directly; on a guarded thread an open that did not ask for O_NONBLOCK itself (a caller that asks
// for it judges the descriptor itself) is made with O_NONBLOCK, so that a named pipe or device
// cannot keep it waiting, and the descriptor is judged with fstat: a regular file (O_NONBLOCK
// taken off again), a folder, or the null device pass; anything else is closed and the call fails
// with ENXIO. A file opened for reading that is larger than the bound of its kind (told by its
// name and its place: HEAD and references, the git files that point elsewhere, configuration and
// rule files, the index, packed references and step markers) is closed unread and the call fails
// with EFBIG. A library that follows names of any form to files it reads whole (libgit2: the files
// a configuration includes) may be named with bound_unknown_reads_of_library: what it opens for
// reading that has no known kind is then bounded as a configuration file, its object files
// excepted. Both refusals are noted for the thread (open_refusal_text), so that the caller's
// answer names the file and why. No swap between a look and the open is possible: what was
// opened is what is judged.
//
// Threads started by start_thread (the thread pool's workers, the dispatchers) are guarded for
// their whole life; any other thread while it holds a GuardedOpens.

// Guards the opens of the calling thread while it lives. Nests. Not thread-safe (one thread).
class GuardedOpens {
  public:
    GuardedOpens();
    ~GuardedOpens();
    GuardedOpens(const GuardedOpens&) = delete;
    GuardedOpens& operator=(const GuardedOpens&) = delete;
};

// Lifts the bound of loose objects from the opens of the calling thread while it lives, for a
// reader that inflates a loose object a piece at a time and never holds it whole (the history's
// restore of a large file). Every other kind keeps its bound, and so does libgit2's own whole
// read of an object, made outside it. Nests. Not thread-safe (one thread).
class LoosePieceReads {
  public:
    LoosePieceReads();
    ~LoosePieceReads();
    LoosePieceReads(const LoosePieceReads&) = delete;
    LoosePieceReads& operator=(const LoosePieceReads&) = delete;
};

// From now on, a file of no known kind that the shared library holding the code at `address` opens
// for reading on a guarded thread (told by the address the opening call returns to) is bounded as
// a configuration or rules file, unless it lies in an object folder ("objects/xx/...",
// "objects/pack/...", "objects/info/..."). Nothing changes when that code is linked into the
// executable itself. Any thread; once, before the library's first use.
void bound_unknown_reads_of_library(const void* address);

// Whether the calling thread's opens are guarded now.
[[nodiscard]] bool opens_guarded();

// The refusal of the calling thread's last refused open, when `text` (a library's message)
// names the refused file: "<path> is not a regular file", or "<path> is larger than <n> bytes,
// the bound of <kind>". The refusal is then forgotten. Nothing when no refusal is noted or `text`
// does not name its file.
[[nodiscard]] std::optional<std::string> open_refusal_named_in(std::string_view text);

// Why the calling thread's last open was refused, without the file's name: "larger than <n>
// bytes, the bound of <kind>", or "not a regular file"; forgets it. For a caller that names the
// file itself.
[[nodiscard]] std::optional<std::string> take_open_refusal_reason();

// The bounds of the files read whole, by kind.
inline constexpr std::uint64_t k_pointer_file_bound = 16 << 10;       // HEAD, references, links
inline constexpr std::uint64_t k_rules_file_bound = 8 << 20;          // configuration, ignore rules
inline constexpr std::uint64_t k_large_git_file_bound = 256ull << 20; // index, packed-refs, marker
// A loose object is read whole and inflated beside its compressed bytes: one larger than the
// whole the program may hold (1 GiB) could never be held.
inline constexpr std::uint64_t k_loose_object_bound = 1ull << 30;

} // namespace quillora

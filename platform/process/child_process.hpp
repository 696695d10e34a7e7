#pragma once

#include "platform/runtime/watch.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillora {

class WriteConfinement;

// Where a relative program path is taken from: the caller's current folder (the child is given
// it made absolute), or the child's working folder, once the child has changed there (the child
// is given it as written, so that a program that finds its own files beside itself finds them in
// that very folder: a Folder's handle_path() as the working folder then starts the program of
// the open folder, whatever its path names by then).
enum class ProgramFrom { CallersFolder, WorkingFolder };

// What to start: the program's path (never searched for; a relative path is taken as `from`
// says), its arguments in order (without the program itself), the child's working folder (empty:
// the caller's), environment variables set or replaced on top of the caller's environment (a
// Folder's handle_path() as the working folder starts the child in that very open folder,
// wherever its own path leads by then), and the largest file the child may write (none: no limit
// of ours); a child that writes past it is stopped by the system. With `confine_writes` (kept by
// the caller until the child has started), the child may change the file system only beneath
// the folders it names (write_confinement.hpp); a confinement the system refuses fails the start.
struct ChildSpec {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::filesystem::path working_dir;
    std::vector<std::pair<std::string, std::string>> environment;
    std::optional<std::uint64_t> max_file_size;
    ProgramFrom from = ProgramFrom::CallersFolder;
    const WriteConfinement* confine_writes = nullptr;
};

// How much of each output stream a run keeps: the last 8 MiB. A child that prints without end
// costs no more memory than this.
inline constexpr std::size_t k_max_kept_output = std::size_t{8} << 20;

// How a child that ended by itself ended: its exit code, or the signal that killed it.
struct ChildStatus {
    // FileTooLarge: stopped by the system for writing past ChildSpec::max_file_size.
    enum class Kind { Exited, Signaled, FileTooLarge };
    Kind kind = Kind::Exited;
    int value = 0;
};

// What a child wrote on its two output streams, undecoded (the last k_max_kept_output bytes of
// each), and how it ended.
struct ChildOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
    ChildStatus status;
};

// The end of one run.
struct ChildRun {
    enum class End {
        Finished,    // the child ended and both streams reached their end: `output` is complete
        StartFailed, // nothing runs; `error` is the system's text
        TimedOut,    // the deadline passed first; the child's process group was killed
        Cancelled,   // the cancel signal came first (or had come before the start)
        Failed,      // waiting or reading failed; `error` is the system's text
    };
    End end = End::Finished;
    std::string error;
    ChildOutput output;
};

// Runs one child to its end and collects both output streams while it runs. The child gets
// standard input from the null device and a process group of its own, inherits no other open
// file of this process, and is killed by the system when this process dies (even by SIGKILL),
// so no child outlives the program. Blocks the calling thread
// in one poll over the two pipes, a pidfd of the child and an eventfd woken by `cancel`; nothing
// sleeps or polls on a timer. The run ends when the child has exited and both pipes are closed,
// or when `deadline` passes or `cancel` changes (or its sender goes) first; then the whole
// process group is killed and the child reaped before returning, so no descendant in the group
// outlives the run or keeps the pipes open. `cancel` that has already changed, or whose current
// value is true, cancels before anything starts. The exit status is reported, never judged.
// Any thread; holds no lock.
[[nodiscard]] ChildRun run_child(const ChildSpec& spec,
                                 std::optional<std::chrono::steady_clock::time_point> deadline,
                                 const WatchReceiver<bool>* cancel);

// Where a streamed child's output goes: each piece of a stream as it is read, in order, on the
// thread that runs the child. A missing sink discards its stream.
struct ChildOutputSinks {
    std::function<void(std::string_view piece)> on_stdout;
    std::function<void(std::string_view piece)> on_stderr;
};

// run_child, but the output is handed to `sinks` as it arrives instead of being collected: the
// result's `output` holds only the status. Pieces are cut where the pipe was read, not at line
// ends. The same ends, kills and reaping as run_child.
[[nodiscard]] ChildRun
run_child_streaming(const ChildSpec& spec, const ChildOutputSinks& sinks,
                    std::optional<std::chrono::steady_clock::time_point> deadline,
                    const WatchReceiver<bool>* cancel);

} // namespace quillora

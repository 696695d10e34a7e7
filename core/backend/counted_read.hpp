#pragma once

// Reading a file's bytes into memory through the process's memory account: the room a read
// takes is counted before the first byte is read and given back when the value goes, so that
// files read at once (stored records, skill files, texts) never hold more than the stated whole
// between them, and a file that could never fit is refused at once by name.

#include "core/backend/answer_memory.hpp"
#include "core/backend/shutdown_check.hpp"
#include "platform/fs/file.hpp"
#include "platform/json/stored_record.hpp"
#include "platform/result.hpp"
#include "platform/runtime/memory_account.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillora {

// A file's text and the room it holds in the process's memory account, given back when this
// goes (or the charge is let go). Move-only.
struct CountedText {
    std::string text;
    MemoryAccount::Charge charge;
};

// A stored record's dynamic value and the room it holds, given back when this goes.
struct CountedJson {
    Json value;
    MemoryAccount::Charge charge;
};

// What reading a file takes in memory for each byte of its text: the text alone, or the text
// and what it is decoded into beside it (a record whose decoded form is never larger than its
// text: byte lists and inline texts).
enum class ReadCost { Text = 1, TextAndDecoded = 2 };

// Whether a read waits for room in the account: Wait, for a read that holds no lock; AtOnce,
// counted at once whether it fits or not, for a read made while holding a lock that work
// holding room may wait for (a wait there could wait for itself). What is counted at once still
// makes the other reads wait.
enum class RoomWait { Wait, AtOnce };

// The largest file of `cost` that the process's whole lets one read hold: the whole divided by
// the cost; no limit (SIZE_MAX) while no whole is stated.
[[nodiscard]] std::size_t largest_counted_read(ReadCost cost);

// Refuses a file of `size` bytes that could never be held: with `name` and
// larger_than_whole's text when `size` passes largest_counted_read(cost).
[[nodiscard]] Status check_counted_size(std::uint64_t size, std::string_view name, ReadCost cost);

// The whole text of the open `file`, named `name` in messages. Its size is taken from the open
// file first: past `bound` it is refused as read_stored_record refuses it; past what the whole
// lets it hold (check_counted_size) it is refused at once, before a byte is read. Otherwise its
// size times `cost` is reserved in the process's memory account (waiting while what is counted
// leaves no room; k_shutting_down once `stop` is raised), then the file is read in one pass as
// read_stored_record reads it. The charge covers the text (and, with TextAndDecoded, room for
// what the caller decodes from it) until the returned value goes. Blocks; call it holding no
// lock that a reader of the account waits on.
[[nodiscard]] Result<CountedText> read_counted_file(File& file, std::string_view name,
                                                    std::uint64_t bound, ReadCost cost,
                                                    const ShutdownCheck& stop,
                                                    RoomWait wait = RoomWait::Wait);
// The same for the file at `path` (links followed; a pipe, device or socket refused by
// open_regular_file), named by its path.
[[nodiscard]] Result<CountedText> read_counted_file(const std::filesystem::path& path,
                                                    std::uint64_t bound, ReadCost cost,
                                                    const ShutdownCheck& stop,
                                                    RoomWait wait = RoomWait::Wait);

// The dynamic value of a stored record's counted text, as parse_stored_json reads it, counted:
// room for the value (what the bounded reader may build for a text of its size, at most
// stored_value_bound()), as far as the text's charge does not hold it already, is taken before
// it is built, cut to what it holds once built, and the text and its charge are given back
// before this returns. Fails as parse_stored_json fails, and with k_shutting_down while it waits
// for room once `stop` is raised.
[[nodiscard]] Result<CountedJson> parse_counted_json(CountedText text, std::string_view name,
                                                     DuplicateKeys duplicates,
                                                     const ShutdownCheck& stop,
                                                     RoomWait wait = RoomWait::Wait);

// The dynamic value of the stored record at `path` (links followed, refused past `bound` or past
// what the whole lets its text hold, as read_counted_file refuses it), its text and the room
// its value may take reserved at once before the file is read, so that a reader never holds
// room while it waits for more; then read and parsed as parse_counted_json does.
[[nodiscard]] Result<CountedJson> read_counted_json(const std::filesystem::path& path,
                                                    std::uint64_t bound, DuplicateKeys duplicates,
                                                    const ShutdownCheck& stop, RoomWait wait);

// `bytes` more in `held` (an answer's charge of the process's account, or none yet): waiting for
// room as reserve_more_memory does (refused, naming `name`, rather than waiting for more beside
// another holder of room that waits), or counted at once, as `wait` says.
[[nodiscard]] Status take_room(MemoryAccount::Charge& held, std::size_t bytes,
                               const ShutdownCheck& stop, RoomWait wait,
                               std::string_view name = k_work_room);

} // namespace quillora

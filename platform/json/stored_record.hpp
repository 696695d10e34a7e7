#pragma once

// Reading back the program's own stored JSON records (the registry, the sessions, proposal records
// and journals, stored reviews, intents, the history state, template metadata): each kind has a
// bound on its text, the file is measured before it is read, and its JSON goes through the one
// bounded reader, so that a damaged or hostile data folder or project costs a named refusal, never
// the process.

#include "platform/fs/file.hpp"
#include "platform/json/bounded_parse.hpp"

#include <cstdint>
#include <filesystem>
#include <new>
#include <string>
#include <string_view>

namespace quillora {

// The largest text read of each kind of stored record, in bytes. The registry and the sessions
// hold a few hundred bytes a record; the records that carry project files' contents as byte lists
// (a proposal's journal, a stored review in its older form, an acceptance intent, the history
// state) take the large bound.
inline constexpr std::uint64_t k_registry_record_bytes = std::uint64_t(32) << 20;
inline constexpr std::uint64_t k_sessions_record_bytes = std::uint64_t(32) << 20;
inline constexpr std::uint64_t k_proposal_record_bytes = std::uint64_t(16) << 20;
inline constexpr std::uint64_t k_content_record_bytes = std::uint64_t(4) << 30;
// The other records: undo, sync and environment intents, rename and template records,
// "template.json", the visual review's small files.
inline constexpr std::uint64_t k_small_record_bytes = std::uint64_t(16) << 20;

// What a stored record read as a dynamic JSON value may hold in memory.
inline constexpr std::size_t k_stored_value_bytes = std::size_t(256) << 20;

// The bound in force for a stored record's value: k_stored_value_bytes. For tests, the
// environment variable QUILLORA_STORED_JSON_BYTES (a positive decimal) lowers it, never raises
// it, so that a refusal for cost is reached with records of a few hundred kilobytes.
[[nodiscard]] std::size_t stored_value_bound();

// `text` without a leading UTF-8 byte-order mark, which the records once read by the JSON library
// could carry.
[[nodiscard]] std::string_view without_byte_order_mark(std::string_view text);

// "<file>: record larger than <bound> bytes".
[[nodiscard]] std::string record_too_large(std::string_view file_name, std::uint64_t bound);
// "<file>: out of memory reading the record".
[[nodiscard]] std::string record_out_of_memory(std::string_view file_name);

// The whole text of the stored record at `path` (links followed; a pipe, a device or a socket is
// refused as open_regular_file refuses it). Its size is taken from the open file before a byte is
// read: a record larger than `bound` is refused by name (record_too_large, the path as the name),
// and so is one that grows past it while it is read; an allocation failure is the read's failure
// (record_out_of_memory). Else fails with the system's text.
[[nodiscard]] Result<std::string> read_stored_record(const std::filesystem::path& path,
                                                     std::uint64_t bound);
// The same for a file already open, named `file_name` in the messages.
[[nodiscard]] Result<std::string> read_stored_record(File& file, std::string_view file_name,
                                                     std::uint64_t bound);

// The dynamic value of a stored record's text, read by parse_json_within within
// stored_value_bound(), in one linear pass: a leading UTF-8 byte-order mark is skipped, duplicate
// keys do as `duplicates` says, malformed or too deeply nested text fails with the reader's
// message. A value that would take more memory than that, or whose allocation fails, is refused
// by name ("<file>: value larger than <N> bytes in memory"). Never throws.
[[nodiscard]] Result<Json> parse_stored_json(std::string_view text, std::string_view file_name,
                                             DuplicateKeys duplicates = DuplicateKeys::LastWins);

// Runs `decode` (the decoding of a record from its text or value): an allocation failure is its
// failure, record_out_of_memory, never an exception.
template <class Decode>
auto decode_stored_record(std::string_view file_name, Decode&& decode) -> decltype(decode()) {
    try {
        return decode();
    } catch (const std::bad_alloc&) {
        return failure(record_out_of_memory(file_name));
    }
}

} // namespace quillora

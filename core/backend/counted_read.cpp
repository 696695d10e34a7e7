#include "core/backend/counted_read.hpp"

#include "core/backend/answer_memory.hpp"
#include "platform/json/json_release.hpp"
#include "platform/runtime/counted_growth.hpp"

#include <limits>

namespace quillora {

std::size_t largest_counted_read(ReadCost cost) {
    std::size_t whole = MemoryAccount::process().whole();
    if (whole == 0)
        return std::numeric_limits<std::size_t>::max();
    return whole / static_cast<std::size_t>(cost);
}

Status check_counted_size(std::uint64_t size, std::string_view name, ReadCost cost) {
    std::size_t largest = largest_counted_read(cost);
    if (size > largest)
        return failure(larger_than_whole(name, largest));
    return {};
}

Status take_room(MemoryAccount::Charge& held, std::size_t bytes, const ShutdownCheck& stop,
                 RoomWait wait, std::string_view name) {
    if (wait == RoomWait::Wait)
        return reserve_more_memory(stop, held, bytes, name);
    // The held room and the new counted as one charge (the old one given back as it is
    // replaced), so that all of it goes back together.
    held = MemoryAccount::process().count(held.bytes() + bytes, MemoryAccount::Kind::Answer);
    held.trim_when_released(std::size_t(64) << 20);
    return {};
}

Result<CountedText> read_counted_file(File& file, std::string_view name, std::uint64_t bound,
                                      ReadCost cost, const ShutdownCheck& stop, RoomWait wait) {
    auto info = TRY(file.info());
    if (info.size > bound)
        return failure(record_too_large(name, bound));
    TRY(check_counted_size(info.size, name, cost));
    const auto per_byte = static_cast<std::size_t>(cost);
    // One byte past the size, which the read takes to see a file that grew meanwhile.
    MemoryAccount::Charge room;
    TRY(take_room(room, (static_cast<std::size_t>(info.size) + 1) * per_byte, stop, wait));
    CountedText counted;
    counted.text = TRY(read_stored_record(file, name, bound));
    // A file that grew while it was read holds more than its size said.
    std::size_t held = counted.text.capacity() + 1 + (per_byte - 1) * counted.text.size();
    if (held > room.bytes())
        TRY(take_room(room, held - room.bytes(), stop, wait, name));
    else
        room.shrink_to(held);
    counted.charge = std::move(room);
    return counted;
}

Result<CountedText> read_counted_file(const std::filesystem::path& path, std::uint64_t bound,
                                      ReadCost cost, const ShutdownCheck& stop, RoomWait wait) {
    auto file = TRY(open_regular_file(path));
    return read_counted_file(file, path.native(), bound, cost, stop, wait);
}

Result<CountedJson> parse_counted_json(CountedText text, std::string_view name,
                                       DuplicateKeys duplicates, const ShutdownCheck& stop,
                                       RoomWait wait) {
    std::size_t text_bytes = text.text.size();
    // What the bounded reader may build for a text of this size, taken before it builds it.
    std::size_t value_bound = stored_value_bound();
    std::size_t room = peer_json_room(text_bytes, value_bound);
    if (room > text.charge.bytes())
        TRY(take_room(text.charge, room - text.charge.bytes(), stop, wait, name));
    auto parsed = parse_json_within(without_byte_order_mark(text.text), ParseBudget{value_bound},
                                    ArgsByteLists::AsArrays, duplicates);
    // The text goes before the value is handed on: the record costs its value alone from here.
    std::string().swap(text.text);
    if (!parsed) {
        if (is_over_budget_failure(parsed.error()))
            return failure(std::string(name) + ": " + parsed.error());
        return failure(std::move(parsed).error());
    }
    CountedJson counted;
    counted.value = std::move(parsed->value);
    text.charge.shrink_to(parsed->cost);
    counted.charge = std::move(text.charge);
    return counted;
}

Result<CountedJson> read_counted_json(const std::filesystem::path& path, std::uint64_t bound,
                                      DuplicateKeys duplicates, const ShutdownCheck& stop,
                                      RoomWait wait) {
    auto file = TRY(open_regular_file(path));
    auto info = TRY(file.info());
    if (info.size > bound)
        return failure(record_too_large(path.native(), bound));
    TRY(check_counted_size(info.size, path.native(), ReadCost::Text));
    // The text (one byte past its size, to see a file that grew) and its value, in one room.
    MemoryAccount::Charge room;
    TRY(take_room(room,
                  peer_json_room(static_cast<std::size_t>(info.size) + 1, stored_value_bound()),
                  stop, wait));
    CountedText text;
    text.text = TRY(read_stored_record(file, path.native(), bound));
    text.charge = std::move(room);
    return parse_counted_json(std::move(text), path.native(), duplicates, stop, wait);
}

} // namespace quillora

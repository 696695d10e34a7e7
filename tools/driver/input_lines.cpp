#include "tools/driver/input_lines.hpp"

#include "core/backend/shutdown_check.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/runtime/counted_growth.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <unistd.h>
#include <utility>

namespace quillora {

namespace {

// What one read asks for: enough for speed, small beside the line bound.
constexpr std::size_t k_read_size = std::size_t(256) << 10;
// The most a value costs per byte of its line's text (empty objects or arrays take about 37
// bytes of heap per byte while their array grows), as the bounded reader counts it.
constexpr std::size_t k_value_per_text_byte = 48;
// A room this large hands the allocator's free memory back when it is given back.
constexpr std::size_t k_large_room = std::size_t(64) << 20;
// How often a wait for room looks again at what waits in the input, when it can.
constexpr int k_look_again_ms = 100;

} // namespace

Result<InputLines> InputLines::open(int descriptor, std::size_t max_line_bytes,
                                    std::size_t value_bytes) {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return failure(os_error_text(errno));
    return InputLines(descriptor, max_line_bytes, value_bytes == 0 ? max_line_bytes : value_bytes,
                      wake[0], wake[1]);
}

InputLines::InputLines(InputLines&& other) noexcept
    : m_descriptor(other.m_descriptor), m_max_line_bytes(other.m_max_line_bytes),
      m_value_bytes(other.m_value_bytes), m_wake_read(std::exchange(other.m_wake_read, -1)),
      m_wake_write(std::exchange(other.m_wake_write, -1)), m_buffer(std::move(other.m_buffer)),
      m_start(other.m_start), m_scanned(other.m_scanned), m_dropping(other.m_dropping),
      m_no_memory(other.m_no_memory), m_refusal(std::move(other.m_refusal)), m_held(other.m_held),
      m_ended(other.m_ended), m_hung_up(other.m_hung_up), m_counted(std::move(other.m_counted)),
      m_line_room(std::move(other.m_line_room)), m_look_read(std::exchange(other.m_look_read, -1)),
      m_look_write(std::exchange(other.m_look_write, -1)) {}

InputLines::~InputLines() {
    for (int descriptor : {m_wake_read, m_wake_write, m_look_read, m_look_write})
        if (descriptor >= 0)
            ::close(descriptor);
}

void InputLines::wake() const {
    char byte = 1;
    // A full pipe already wakes every wait.
    (void)!::write(m_wake_write, &byte, 1);
}

InputLines::Next InputLines::next() {
    for (;;) {
        auto end = m_buffer.find('\n', m_start + m_scanned);
        if (end != std::string::npos)
            return take_line(end);
        m_scanned = m_buffer.size() - m_start;
        // One byte more may still be the CR of a CRLF line end.
        if (m_dropping || m_scanned > m_max_line_bytes + 1) {
            // Past the bound: what the line has so far goes, and so does the rest as it comes.
            if (!m_dropping) {
                std::string().swap(m_buffer);
                count_buffer();
            }
            m_dropping = true;
            m_buffer.clear();
            m_start = 0;
            m_scanned = 0;
        }
        if (m_ended) {
            if (m_dropping || m_buffer.size() > m_start)
                return take_line(m_buffer.size());
            return {Kind::Ended, {}};
        }
        if (m_start > 0) {
            m_buffer.erase(0, m_start);
            m_start = 0;
        }
        if (m_buffer.empty() && m_buffer.capacity() > k_kept_capacity) {
            std::string().swap(m_buffer); // what a long line took goes back
            count_buffer();
        }
        if (!m_dropping) {
            auto room = make_room();
            if (room == Room::Woken)
                return {Kind::Woken, {}};
            if (room == Room::NoMemory || room == Room::Refused) {
                // No room for the line: it is dropped as one past the bound is, and answered
                // once; what it held is given back.
                m_held = m_buffer.size();
                std::string().swap(m_buffer);
                count_buffer();
                m_dropping = true;
                m_no_memory = room == Room::NoMemory;
                m_scanned = 0;
            }
        }

        switch (m_dropping ? read_dropped() : read_more()) {
        case Read::More:
            break;
        case Read::Ended:
            m_ended = true;
            break;
        case Read::Woken:
            return {Kind::Woken, {}};
        }
    }
}

InputLines::Next InputLines::take_line(std::size_t end) {
    // The line ends before a CR that comes right before its LF.
    std::size_t text_end = end;
    if (end < m_buffer.size() && text_end > m_start && m_buffer[text_end - 1] == '\r')
        --text_end;
    bool too_long = m_dropping || text_end - m_start > m_max_line_bytes;
    std::string text;
    try {
        if (!too_long && m_start == 0 && end > k_read_size) {
            // A long line: the buffer becomes the line, and the little read after it stays.
            std::string rest = end < m_buffer.size() ? m_buffer.substr(end + 1) : std::string();
            text = std::move(m_buffer);
            text.resize(text_end);
            m_buffer = std::move(rest);
            m_scanned = 0;
            // Counted as the line before the buffer gives up its count: never held uncounted.
            bool long_line = text.capacity() > k_kept_capacity;
            auto charge = MemoryAccount::process().count(text.capacity(),
                                                         long_line ? MemoryAccount::Kind::Answer
                                                                   : MemoryAccount::Kind::Value);
            count_buffer();
            if (long_line) {
                // The value its parse builds takes room beside it before it is handed out.
                std::size_t value = text.size() > m_value_bytes / k_value_per_text_byte
                                        ? m_value_bytes
                                        : k_value_per_text_byte * text.size();
                switch (take_room(charge, value, LineRead::Whole)) {
                case Room::Woken:
                    return {Kind::Woken, {}};
                case Room::Refused:
                    return {Kind::NoRoom, std::exchange(m_refusal, {}), text.size()};
                case Room::Made:
                case Room::NoMemory:
                    break;
                }
                charge.trim_when_released(k_large_room);
            }
            return {Kind::Line, std::move(text), 0, std::move(charge)};
        }
        if (!too_long)
            text.assign(m_buffer, m_start, text_end - m_start);
    } catch (const std::bad_alloc&) {
        // No room to hand the line out: it goes as one whose room ran out, answered once, and
        // reading goes on after it (the buffer is as it was).
        m_no_memory = true;
        m_held = text_end - m_start;
        too_long = true;
    }
    m_start = end < m_buffer.size() ? end + 1 : end;
    m_scanned = 0;
    m_dropping = false;
    if (std::exchange(m_no_memory, false))
        return {Kind::NoMemory, {}, std::exchange(m_held, 0)};
    if (!m_refusal.empty())
        return {Kind::NoRoom, std::exchange(m_refusal, {}), std::exchange(m_held, 0)};
    if (too_long)
        return {Kind::TooLong, {}};
    auto charge = MemoryAccount::process().count(text.capacity(), MemoryAccount::Kind::Value);
    return {Kind::Line, std::move(text), 0, std::move(charge)};
}

namespace {

// Waits for input on `descriptor` or a wake-up on `wake`: true when input (or its end) came.
bool wait_readable(int descriptor, int wake) {
    pollfd watched[2] = {{descriptor, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
        int ready = ::poll(watched, 2, -1);
        if (ready > 0)
            break;
        if (ready < 0 && errno != EINTR)
            return true; // read() reports the failure as the end
    }
    return watched[1].revents == 0;
}

ssize_t read_some(int descriptor, char* into, std::size_t size) {
    ssize_t count;
    do
        count = ::read(descriptor, into, size);
    while (count < 0 && errno == EINTR);
    return count;
}

} // namespace

InputLines::Room InputLines::make_room() {
    std::size_t had = m_buffer.size();
    if (had + k_read_size <= m_buffer.capacity())
        return Room::Made;
    // What the buffer holds here is the start of one line within the bound (a longer one is
    // dropped as it comes). It doubles with the line, up to the bound and one read: a line
    // takes about its own size, whatever the bound.
    std::size_t most = m_max_line_bytes + 2 + k_read_size;
    std::size_t needed = had + k_read_size;
    std::size_t wanted =
        std::max(std::min(std::max(needed, 2 * m_buffer.capacity()), most), needed);
    // The string grows to at least twice what it had.
    std::size_t grown = std::max(wanted, 2 * m_buffer.capacity());
    if (grown > k_kept_capacity && grown - k_kept_capacity > m_line_room.bytes()) {
        // A long line: its growth waits for room, before more of it is read.
        auto room =
            take_room(m_line_room, grown - k_kept_capacity - m_line_room.bytes(), LineRead::InPart);
        if (room != Room::Made)
            return room;
    }
    try {
        m_buffer.reserve(wanted);
    } catch (const std::bad_alloc&) {
        count_buffer();
        return Room::NoMemory;
    } catch (const std::length_error&) {
        count_buffer();
        return Room::NoMemory;
    }
    count_buffer();
    return Room::Made;
}

InputLines::Room InputLines::take_room(MemoryAccount::Charge& room, std::size_t bytes,
                                       LineRead line) {
    auto& account = MemoryAccount::process();
    auto count_at_once = [&] {
        // Counted anew as one charge before the old one goes.
        room = account.count(room.bytes() + bytes, MemoryAccount::Kind::Answer);
        return Room::Made;
    };
    if (m_hung_up)
        return count_at_once();
    // Made before the first look: room given back after it wakes the wait below.
    auto listener = account.listen();
    std::optional<std::size_t> looked;
    for (;;) {
        auto reserved = account.try_reserve_input(room, bytes, listener);
        if (reserved == MemoryAccount::Reserved::Taken)
            return Room::Made;
        if (reserved == MemoryAccount::Reserved::Refused) {
            m_refusal = no_room_beside_waiting_holder("the line", bytes, account);
            return Room::Refused;
        }
        if (listener.descriptor() < 0)
            return count_at_once(); // nothing to wait on: as before input waited
        if (shutdown_follows(line, looked)) {
            // The line would not be started after the shutdown anyway: it goes, and the
            // shutdown is read.
            m_refusal = k_shutting_down;
            return Room::Refused;
        }
        // A whole line's wait reads on what follows it, as far as the buffer keeps at once: a
        // shutdown line behind more than the input holds (its writer waits with the rest) is
        // heard too.
        const bool reads_on = line == LineRead::Whole && can_read_on();
        pollfd watched[3] = {
            {m_descriptor, static_cast<short>(POLLRDHUP | (reads_on ? POLLIN : 0)), 0},
            {m_wake_read, POLLIN, 0},
            {listener.descriptor(), POLLIN, 0}};
        int ready = ::poll(watched, 3, looked ? k_look_again_ms : -1);
        if (ready < 0 && errno != EINTR)
            return count_at_once();
        if (watched[1].revents != 0)
            return Room::Woken;
        if ((watched[0].revents & (POLLHUP | POLLRDHUP | POLLERR | POLLNVAL)) != 0) {
            // The writer has gone: what is left of the input is in the pipe, and nothing waits
            // for our answers to send more.
            m_hung_up = true;
            return count_at_once();
        }
        if (reads_on && (watched[0].revents & POLLIN) != 0 && read_on())
            looked.reset(); // the buffer holds more to look at
        listener.clear();
    }
}

bool InputLines::can_read_on() const {
    std::size_t capacity = m_buffer.capacity();
    std::size_t needed = m_buffer.size() + k_read_size;
    return !m_ended && (needed <= capacity || std::max(needed, 2 * capacity) <= k_kept_capacity);
}

bool InputLines::read_on() {
    std::size_t had = m_buffer.size();
    try {
        // Grown as the string grows, within what the buffer keeps (can_read_on).
        if (had + k_read_size > m_buffer.capacity())
            m_buffer.reserve(std::max(had + k_read_size, 2 * m_buffer.capacity()));
        m_buffer.resize(had + k_read_size);
    } catch (const std::bad_alloc&) {
        return false;
    }
    count_buffer();
    ssize_t count = read_some(m_descriptor, m_buffer.data() + had, k_read_size);
    m_buffer.resize(had + static_cast<std::size_t>(count > 0 ? count : 0));
    if (count == 0)
        m_ended = true;
    return count > 0;
}

void InputLines::count_buffer() {
    auto& account = MemoryAccount::process();
    std::size_t capacity = m_buffer.capacity();
    std::size_t kept = std::min(capacity, k_kept_capacity);
    if (m_counted.bytes() != kept)
        m_counted = account.count(kept, MemoryAccount::Kind::Value);
    std::size_t beyond = capacity - kept;
    if (beyond == 0)
        m_line_room.release();
    else if (m_line_room.bytes() > beyond)
        m_line_room.shrink_to(beyond);
    else if (m_line_room.bytes() < beyond)
        m_line_room = account.count(beyond, MemoryAccount::Kind::Answer); // took more than asked
}

InputLines::Read InputLines::read_more() {
    if (!wait_readable(m_descriptor, m_wake_read))
        return Read::Woken;
    std::size_t had = m_buffer.size();
    m_buffer.resize(had + k_read_size);
    ssize_t count = read_some(m_descriptor, m_buffer.data() + had, k_read_size);
    m_buffer.resize(had + static_cast<std::size_t>(count > 0 ? count : 0));
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return Read::More;
    return count > 0 ? Read::More : Read::Ended;
}

InputLines::Read InputLines::read_dropped() {
    if (!wait_readable(m_descriptor, m_wake_read))
        return Read::Woken;
    // Read into a block of its own: a dropped line needs no room, also when none can be had.
    char block[64 << 10];
    ssize_t count = read_some(m_descriptor, block, sizeof block);
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return Read::More;
    if (count <= 0)
        return Read::Ended;
    std::string_view read(block, static_cast<std::size_t>(count));
    if (auto end = read.find('\n'); end != std::string_view::npos)
        m_buffer.assign(read.substr(end)); // the line's end, then the next lines
    return Read::More;
}

} // namespace quillora

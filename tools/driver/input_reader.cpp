/*
 * Turns what InputLines yields into queue entries: a line's text with its memory charge, or a
 * ready-made message in `invalid`. Blank lines and the shutdown line make no entry of their own. A
 * wake or a refused push returns at once, while the end of input leaves the loop, marks the queue
 * ended and then tells the state.
 */
#include "tools/driver/input_reader.hpp"

#include "platform/runtime/thread_pool.hpp"
#include "tools/driver/shutdown_line.hpp"

#include <exception>
#include <string>

namespace quillora {

namespace {

bool is_blank(const std::string& line) {
    // An empty line counts as blank too, as does the lone CR that an empty CR LF line leaves.
    return line.find_first_not_of(" \t\r") == std::string::npos;
}

} // namespace

void read_input(std::shared_ptr<DriverState> state, std::shared_ptr<LineQueue> queue,
                std::shared_ptr<InputLines> lines, std::function<std::optional<Backend>()> backend,
                std::size_t max_line_bytes) {
    for (;;) {
        ReadLine read;
        try {
            auto next = lines->next();
            if (next.kind == InputLines::Kind::Woken)
                return; // a stop: the main thread ends the driver
            if (next.kind == InputLines::Kind::Ended)
                break;
            if (next.kind == InputLines::Kind::TooLong) {
                read.invalid = "invalid request: line longer than " +
                               std::to_string(max_line_bytes) + " bytes";
            } else if (next.kind == InputLines::Kind::NoMemory) {
                read.invalid = "invalid request: out of memory: a line of more than " +
                               std::to_string(next.held) + " bytes could not be held";
            } else if (next.kind == InputLines::Kind::NoRoom) {
                read.invalid = "invalid request: a line of more than " + std::to_string(next.held) +
                               " bytes could not be held: " + next.text;
            } else if (is_blank(next.text)) {
                continue;
            } else if (is_shutdown_line(next.text)) {
                state->shutdown_line();
                auto made = backend();
                if (!made)
                    continue;
                auto signal = made->subscribe_shutdown();
                // A closed signal also ends the wait, so the reader does not hang on one that
                // never becomes set.
                while (!signal.current() && !signal.is_closed())
                    (void)signal.wait_for_change();
                continue;
            } else {
                read.text = std::move(next.text);
                read.charge = std::move(next.charge);
            }
        } catch (...) {
            // The exception may have come with `read` half filled, so it starts afresh and carries
            // only the message.
            read = ReadLine{};
            read.invalid = "invalid request: " + describe_panic(std::current_exception());
        }
        try {
            if (!queue->push(std::move(read)))
                return;
            // Reached only once the queue has taken the line, so one lost to an exception in the
            // push is not reported as read.
            state->line_read();
        } catch (...) {
            // No room even for the line's place: it is lost, the next ones are read.
        }
    }
    queue->end();
    state->input_ended();
}

} // namespace quillora

/*
 * Walks the line's top-level members with a cursor, and gives false as soon as something cannot be
 * read, so a malformed line never counts as a shutdown.
 */
#include "tools/driver/shutdown_line.hpp"

#include "platform/json/bounded_parse.hpp"
#include "platform/json/json_cursor.hpp"

#include <string>

namespace quillora {

bool is_shutdown_line(std::string_view text) {
    JsonCursor in(text, k_json_max_nesting);
    if (!in.begin_object("an object"))
        return false;
    bool shutdown = false;
    std::string key;
    for (;;) {
        // A key longer than any this test looks for is read past, not copied.
        auto more = in.next_key(key, 64);
        if (!more)
            return false;
        if (!*more)
            break;
        if (key == "shutdown" && in.peek() == JsonCursor::Kind::Boolean) {
            auto flag = in.boolean_value("a boolean");
            if (!flag)
                return false;
            shutdown = *flag;
        } else {
            // The last member wins: in {"shutdown":true,"shutdown":1} the 1 is no boolean, so it
            // resets the flag to false. Other keys leave it alone.
            shutdown = key == "shutdown" ? false : shutdown;
            if (!in.skip_value())
                return false;
        }
    }
    return shutdown && in.finish();
}

} // namespace quillora

#pragma once

#include <chrono>
#include <string_view>

namespace quillora {

// How a line's write ended: written whole; refused (the reader closed its end, or the
// descriptor failed); or dropped unwritten (no room for it in time).
enum class LineWrite { Written, Refused, Dropped };

// Writes all of `text` to `descriptor`, waiting as long as the reader takes. Any thread.
[[nodiscard]] LineWrite write_line(int descriptor, std::string_view text);

// Writes `text` to `descriptor` whole or not at all, without waiting past `deadline` for the
// reader: on a pipe, a text of at most a page once the pipe has a free page, a longer one once the
// pipe is empty and can hold it (it is made larger up to 1 MiB when needed), so that the one
// write that follows does not wait; on another kind of file, once it takes output. Dropped when
// that moment does not come before the deadline, or the text is longer than a pipe can hold. Any
// thread.
[[nodiscard]] LineWrite write_line_whole_by(int descriptor, std::string_view text,
                                            std::chrono::steady_clock::time_point deadline);

} // namespace quillora

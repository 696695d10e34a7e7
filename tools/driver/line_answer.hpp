#pragma once

#include "platform/json/json_pieces.hpp"
#include "tools/driver/driver_state.hpp"
#include "tools/driver/output_writer.hpp"

#include <atomic>
#include <memory>
#include <string>

namespace quillora {

// One line's answer, given once whoever gives it (the command, or the dispatcher when handling
// the line failed), and counted as answered once it is queued. Thread-safe.
class LineAnswer {
  public:
    LineAnswer(std::shared_ptr<DriverState> state, std::shared_ptr<OutputWriter> output)
        : m_state(std::move(state)), m_output(std::move(output)) {}

    // Writes {"id": id_text, "ok": text} or {"id": id_text, "error": text}; `id_text` and `text`
    // are JSON already. Only the first call writes.
    void give(const std::string& id_text, bool ok, std::string text);
    // Writes {"id": id_text, "ok": <the text of value>}: a byte list's text is made as the line
    // is written. Only the first call (of this or give) writes.
    void give_pieces(const std::string& id_text, JsonPieces value);
    // A line that is no request: {"id": null, "error": message}.
    void refuse(const std::string& message);

  private:
    void write(const std::string& id_text, bool ok, JsonPieces value);

    std::shared_ptr<DriverState> m_state;
    std::shared_ptr<OutputWriter> m_output;
    std::atomic<bool> m_given{false};
};

} // namespace quillora

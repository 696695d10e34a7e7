#pragma once

// Field readers and writers shared by the stored records that are read with a JsonCursor and
// written with a PrettyJsonWriter.

#include "platform/json/byte_array.hpp"
#include "platform/json/json_cursor.hpp"
#include "platform/json/pretty_writer.hpp"

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// What a decoder does with a known key that stands twice in one object.
enum class RepeatedKeys { KeepLast, Refuse };

// The known keys met in one object of a record: refuses a repeated one ("duplicate field `<key>`")
// when asked to, and names the first required one missing ("missing field `<key>`"); `record`,
// when not empty, is appended as " in <record>".
class RecordKeys {
  public:
    RecordKeys(JsonCursor& in, RepeatedKeys repeated, std::string_view record = {})
        : m_in(in), m_repeated(repeated), m_record(record) {}

    [[nodiscard]] Status note(const std::string& key);
    bool has(std::string_view key) const;
    [[nodiscard]] Status require(std::initializer_list<std::string_view> keys) const;

  private:
    std::string message(std::string_view what, std::string_view key) const;

    JsonCursor& m_in;
    RepeatedKeys m_repeated;
    std::string_view m_record;
    std::vector<std::string> m_seen;
};

[[nodiscard]] Result<std::vector<std::string>> read_text_list(JsonCursor& in);
[[nodiscard]] Result<std::optional<std::string>> read_optional_text(JsonCursor& in);
// An object of text to text; a repeated key keeps its later value.
[[nodiscard]] Result<std::map<std::string, std::string>> read_text_map(JsonCursor& in);
// An object of path to byte list; a repeated path keeps its later content.
[[nodiscard]] Result<std::map<std::string, Bytes>> read_byte_map(JsonCursor& in);

void write_text_list(PrettyJsonWriter& out, const std::vector<std::string>& texts);
void write_optional_text(PrettyJsonWriter& out, const std::optional<std::string>& text);

} // namespace quillora

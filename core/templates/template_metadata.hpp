#pragma once

#include "platform/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// The optional description a template folder carries in its top-level "template.json".
struct TemplateMetadata {
    std::optional<std::string> name;
    std::optional<std::string> description;
    std::optional<std::string> category;
    std::vector<std::string> tags;
    std::optional<std::string> main_file;
};

// Reads "template.json" strictly: one JSON object with the keys name, description, category,
// tags and mainFile (each optional, each at most once, no other key; null counts as absent
// except for tags), or an array of exactly these five values in this order. The bytes are read
// as they are: a byte-order mark or text after the value is refused. Fails with the reader's
// message.
[[nodiscard]] Result<TemplateMetadata> parse_template_metadata(std::string_view bytes);

} // namespace quillora

#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillora {

// A file of the front end as the web view receives it.
struct Asset {
    std::string mime_type;
    std::span<const unsigned char> bytes;
};

// The front end compiled into the program (the dist/ folder), by its path relative to dist/
// ("index.html", "app.js"). A leading "/" is ignored; anything else that names no file finds
// nothing. Any thread.
std::optional<Asset> find_embedded_asset(std::string_view path);

// The MIME type served for a file name, from its extension ("application/octet-stream" when
// unknown).
std::string mime_type_for(std::string_view name);

namespace detail {
struct EmbeddedFile {
    const char* path;
    std::span<const unsigned char> bytes;
};
extern const EmbeddedFile k_embedded_files[];
extern const std::size_t k_embedded_file_count;
} // namespace detail

} // namespace quillora

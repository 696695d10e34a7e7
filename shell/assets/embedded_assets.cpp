/*
 * Looks up front-end files in a table compiled into the program and pairs their bytes with a MIME
 * type derived from the file name.
 */
#include "shell/assets/embedded_assets.hpp"

#include <array>
#include <utility>

namespace quillora {

std::string mime_type_for(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types = {{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".wasm", "application/wasm"},
        {".pdf", "application/pdf"},
        {".txt", "text/plain; charset=utf-8"},
        {".map", "application/json"},
    }};
    // The comparison is case-sensitive, so "logo.png" gives image/png but "LOGO.PNG" falls through
    // to the default. No extension in the table is the ending of another, so the order of the rows
    // does not matter.
    for (const auto& [extension, type] : types) {
        if (name.ends_with(extension))
            return std::string(type);
    }
    return "application/octet-stream";
}

std::optional<Asset> find_embedded_asset(std::string_view path) {
    // Only one slash is dropped: "/app.js" finds "app.js", while "//app.js" is compared as
    // "/app.js".
    if (path.starts_with("/"))
        path.remove_prefix(1);
    for (std::size_t i = 0; i < detail::k_embedded_file_count; ++i) {
        const detail::EmbeddedFile& file = detail::k_embedded_files[i];
        if (path == file.path)
            return Asset{mime_type_for(path), file.bytes};
    }
    return std::nullopt;
}

} // namespace quillora

#pragma once

// Images the page hands to menus and tray icons: RGBA pixels held as a resource.

#include "shell/desktop/desktop_impl.hpp"

namespace quillora {

struct ImageResource final : PageResource {
    int width = 0;
    int height = 0;
    Bytes rgba; // width × height × 4 bytes, rows top to bottom

    // A new GdkPixbuf of the pixels (the caller unrefs it).
    GdkPixbuf* pixbuf() const;
};

// The image resource with `rid`, or "image not found: <rid>".
[[nodiscard]] Result<std::shared_ptr<ImageResource>> find_image(const DesktopApp::Impl& impl,
                                                                std::int64_t rid);

} // namespace quillora

// The page's image facility: images made from RGBA pixels, from encoded bytes (PNG, JPEG, ICO
// and whatever else GdkPixbuf reads) or from a file inside the file scope.

#include "platform/fs/file_io.hpp"
#include "shell/desktop/page_images.hpp"

#include <fmt/format.h>

namespace quillora {

// Makes a new pixbuf on each call, which the caller owns and must unref. Rows are packed without
// padding, so the row length given to GdkPixbuf is width * 4: a 10 by 2 image has rows of 40
// bytes, 80 in all.
GdkPixbuf* ImageResource::pixbuf() const {
    // g_bytes_new copies the pixels, so the pixbuf does not depend on this resource staying alive
    // or unchanged.
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf* image =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4);
    g_bytes_unref(bytes);
    return image;
}

// Zero and negative rids skip the lookup and end in the same error as a rid that names no image,
// so a successful result never holds a null pointer.
Result<std::shared_ptr<ImageResource>> find_image(const DesktopApp::Impl& impl, std::int64_t rid) {
    auto image = rid > 0 ? impl.resource<ImageResource>(static_cast<std::uint32_t>(rid)) : nullptr;
    if (!image)
        return failure(fmt::format("image not found: {}", rid));
    return image;
}

namespace {

// With both sides at this limit the pixels take 16384 * 16384 * 4 = 1073741824 bytes, which still
// fits an int.
constexpr int k_max_side = 16384;

Result<std::shared_ptr<ImageResource>> decode(std::span<const std::uint8_t> bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    GError* error = nullptr;
    bool written = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
    // The loader must be closed before its last reference goes, even after a failed write. In that
    // case the error is already set, and GLib does not allow a second one to be stored over it,
    // hence the null.
    bool closed = gdk_pixbuf_loader_close(loader, written ? &error : nullptr);
    GdkPixbuf* decoded = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (!decoded) {
        std::string reason = error ? error->message : "not an image";
        g_clear_error(&error);
        g_object_unref(loader);
        return failure("the image cannot be read: " + reason);
    }
    g_clear_error(&error);
    // Gives every image four channels, whatever the source had. The result is a new pixbuf, so the
    // loader, which owns `decoded`, can be released right after.
    GdkPixbuf* with_alpha = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
    g_object_unref(loader);
    auto image = std::make_shared<ImageResource>();
    image->width = gdk_pixbuf_get_width(with_alpha);
    image->height = gdk_pixbuf_get_height(with_alpha);
    int stride = gdk_pixbuf_get_rowstride(with_alpha);
    const guint8* pixels = gdk_pixbuf_read_pixels(with_alpha);
    image->rgba.reserve(static_cast<std::size_t>(image->width) * image->height * 4);
    // Copies row by row because a pixbuf may pad its rows: the source advances by `stride`, while
    // `rgba` takes only width * 4 bytes of each row.
    for (int row = 0; row < image->height; ++row) {
        const guint8* start = pixels + static_cast<std::ptrdiff_t>(row) * stride;
        image->rgba.insert(image->rgba.end(), start, start + image->width * 4);
    }
    g_object_unref(with_alpha);
    return image;
}

CommandOutcome add(CommandCall& call, Result<std::shared_ptr<ImageResource>> image) {
    if (!image)
        return std::unexpected(Json(image.error()));
    return Reply(Json(page_call(call).impl.add_resource(*image)));
}

} // namespace

void add_image_facility(FacilityTable& table) {
    table.add_sync("plugin:image|new", [](CommandCall& call) -> CommandOutcome {
        Bytes rgba = TRY(call.bytes("rgba"));
        std::int64_t width = TRY(call.int64("width"));
        std::int64_t height = TRY(call.int64("height"));
        // The sides are checked before the product is formed, so the multiplication cannot
        // overflow. A 2 by 3 image must come with exactly 24 bytes.
        if (width < 1 || height < 1 || width > k_max_side || height > k_max_side ||
            rgba.size() != static_cast<std::size_t>(width * height * 4))
            return std::unexpected(
                Json(fmt::format("image: {} bytes are not the RGBA pixels of {} by {}", rgba.size(),
                                 width, height)));
        auto image = std::make_shared<ImageResource>();
        image->width = static_cast<int>(width);
        image->height = static_cast<int>(height);
        image->rgba = std::move(rgba);
        return add(call, image);
    });
    table.add_sync("plugin:image|from_bytes", [](CommandCall& call) -> CommandOutcome {
        Bytes bytes = TRY(call.bytes("bytes"));
        return add(call, decode(bytes));
    });
    table.add_sync("plugin:image|from_path", [](CommandCall& call) -> CommandOutcome {
        std::string given = TRY(call.text("path"));
        std::filesystem::path path = TRY(call.app().file_scope().resolve(given));
        Bytes bytes = TRY(read_file_no_follow(path));
        return add(call, decode(bytes));
    });
    table.add_sync("plugin:image|rgba", [](CommandCall& call) -> CommandOutcome {
        auto image = TRY(find_image(page_call(call).impl, TRY(call.int64("rid"))));
        std::string text;
        // The pixels are written as JSON text and sent raw, without building a Json value for each
        // byte.
        append_json_byte_array(text, image->rgba);
        return Reply::raw(std::move(text));
    });
    table.add_sync("plugin:image|size", [](CommandCall& call) -> CommandOutcome {
        auto image = TRY(find_image(page_call(call).impl, TRY(call.int64("rid"))));
        return Reply(Json{{"width", image->width}, {"height", image->height}});
    });
}

} // namespace quillora

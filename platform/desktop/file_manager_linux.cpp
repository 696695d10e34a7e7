#include "platform/desktop/file_manager.hpp"

#include "platform/fs/file_status.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/detached_process.hpp"
#include "platform/process/find_executable.hpp"

#include <cstdlib>

namespace quillora {

namespace {

// "file://" and the path, every byte outside the unreserved set and "/" percent-encoded, so that
// the text holds no quote or other character of the bus call's syntax.
std::string file_uri(const std::filesystem::path& path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : path.native()) {
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 0x0F];
        }
    }
    return uri;
}

// Asks a file manager on the session bus to show the item selected. False when there is no
// session bus, no gdbus, or no file manager answered in time.
bool show_item_over_session_bus(const std::filesystem::path& path) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus)
        return false;
    auto gdbus = find_executable("gdbus");
    if (!gdbus)
        return false;
    ChildSpec spec{*gdbus,
                   {"call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
                    "/org/freedesktop/FileManager1", "--method",
                    "org.freedesktop.FileManager1.ShowItems", "['" + file_uri(path) + "']", ""},
                   {},
                   {}};
    ChildRun run =
        run_child(spec, std::chrono::steady_clock::now() + std::chrono::seconds(5), nullptr);
    return run.end == ChildRun::End::Finished &&
           run.output.status.kind == ChildStatus::Kind::Exited && run.output.status.value == 0;
}

} // namespace

Status show_in_file_manager(const std::filesystem::path& path) {
    if (is_directory_following_links(path))
        return start_detached("xdg-open", {path.string()}, DetachedOutput::Null);
    if (show_item_over_session_bus(path))
        return {};
    std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : path;
    return start_detached("xdg-open", {parent.string()}, DetachedOutput::Null);
}

} // namespace quillora

#include "core/projects/file_listing.hpp"

#include "core/projects/change_token.hpp"
#include "core/projects/registry.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>

namespace quillora {

namespace {

bool is_skipped_folder(std::string_view name) {
    constexpr std::array<std::string_view, 5> k_tool_folders = {"env", "venv", "target",
                                                                "__pycache__", "node_modules"};
    if (name.starts_with('.'))
        return true;
    for (auto tool : k_tool_folders) {
        if (tool == name)
            return true;
    }
    return false;
}

std::function<void(std::string_view)>& entry_hook() {
    static std::function<void(std::string_view)> hook;
    return hook;
}

// Whether a failure says that the entry is not there any more: removed (or renamed) between
// being listed and being read, so that it is no part of the listing.
bool vanished(const std::string& error) {
    return error == os_error_text(ENOENT);
}

// A failure about the entry at the relative path `path` (the root: the system's text alone).
std::string named(std::string_view path, const std::string& error) {
    return path.empty() ? error : std::string(path) + ": " + error;
}

std::string joined(std::string_view folder, std::string_view name) {
    return folder.empty() ? std::string(name) : std::string(folder) + "/" + std::string(name);
}

// Walks the open `folder`. `path` holds the folder's relative path and is restored before
// returning.
Status walk_open_folder(Folder& folder, std::string& path, ListingVisitor& visitor,
                        const ShutdownCheck& shutdown) {
    TRY(shutdown.status());
    const auto base_length = path.size();
    for (;;) {
        path.resize(base_length);
        auto entry = folder.next();
        if (!entry) {
            if (!vanished(entry.error()))
                return failure(named(path, entry.error()));
            // The folder itself was removed while it was read: nothing more is in it.
            if (!folder.location())
                return {};
            continue; // an entry the listing could not tell the type of is gone
        }
        if (!*entry)
            return {};
        std::string_view raw_name = (*entry)->name_view();
        const char* name = (*entry)->name;
        if ((*entry)->type == EntryType::Link)
            continue;
        if (entry_hook())
            entry_hook()(raw_name);
        FileInfo status;
        bool is_folder = (*entry)->type == EntryType::Folder;
        if (!is_folder) {
            auto info = folder.info(name);
            if (!info && vanished(info.error()))
                continue;
            if (!info)
                return failure(named(joined(path, raw_name), info.error()));
            status = *info;
            // A link is never listed; a pipe, socket or device is no file of the project (its
            // size says nothing and reading it could wait for ever).
            if (status.type == EntryType::Link || status.type == EntryType::Other)
                continue;
            is_folder = status.type == EntryType::Folder;
        }
        if (base_length > 0)
            path += '/';
        const auto name_start = path.size();
        if (is_valid_utf8(raw_name))
            path += raw_name;
        else
            path += lossy_utf8(raw_name);
        if (!is_folder) {
            visitor.file(path, status.size, status.modified);
            continue;
        }
        if (is_skipped_folder(std::string_view(path).substr(name_start)))
            continue;
        // Replaced by a link since the enumeration, or gone: never entered.
        auto opened = folder.open_folder_if_real(name);
        if (!opened && vanished(opened.error()))
            continue;
        if (!opened)
            return failure(named(path, opened.error()));
        auto child = std::move(*opened);
        if (!child)
            continue;
        visitor.folder(path);
        TRY(walk_open_folder(*child, path, visitor, shutdown));
    }
}

class ListingCollector final : public ListingVisitor {
  public:
    explicit ListingCollector(ProjectListing& listing) : m_listing(listing) {}
    void folder(std::string_view path) override { m_listing.folders.emplace_back(path); }
    void file(std::string_view path, std::uint64_t size, const timespec& modified) override {
        m_listing.files.push_back(ListedFile{std::string(path), size, modified});
    }

  private:
    ProjectListing& m_listing;
};

void append_json_string(std::string& out, std::string_view text) {
    out += '"';
    bool plain = std::none_of(text.begin(), text.end(), [](char c) {
        return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
    if (plain) {
        out += text;
        out += '"';
        return;
    }
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", byte);
        } else {
            out += c;
        }
    }
    out += '"';
}

// Writes the reply text while walking: files straight into the text, folders kept aside until
// the end.
class ListingWriter final : public ListingVisitor {
  public:
    ListingWriter() {
        m_files.reserve(1 << 16);
        m_files += "{\"files\":[";
    }
    void folder(std::string_view path) override {
        m_folders += m_folders.empty() ? "" : ",";
        append_json_string(m_folders, path);
    }
    void file(std::string_view path, std::uint64_t size, const timespec& modified) override {
        if (m_any_file)
            m_files += ',';
        m_any_file = true;
        m_files += "{\"path\":";
        append_json_string(m_files, path);
        m_files += ",\"size\":";
        append_decimal(m_files, size);
        m_files += ",\"changeToken\":\"";
        append_change_token(m_files, size, modified);
        m_files += "\"}";
    }
    std::string finish() && {
        m_files += "],\"folders\":[";
        m_files += m_folders;
        m_files += "]}";
        return std::move(m_files);
    }

  private:
    std::string m_files;
    std::string m_folders;
    bool m_any_file = false;
};

} // namespace

void set_listing_entry_hook(std::function<void(std::string_view name)> hook) {
    entry_hook() = std::move(hook);
}

Status walk_project_listing(Folder& folder, std::string_view relative_folder,
                            ListingVisitor& visitor, const ShutdownCheck& shutdown) {
    std::string path(relative_folder);
    path.reserve(4096);
    return walk_open_folder(folder, path, visitor, shutdown);
}

namespace {

// Walks the project folder opened at the command's entry: a link put at the registered path
// after that is not followed.
Status walk_project_handle(const ProjectHandle& handle, ListingVisitor& visitor,
                           const ShutdownCheck& shutdown) {
    auto folder = TRY(handle.root_folder());
    return walk_project_listing(folder, "", visitor, shutdown);
}

Status walk_open_project(const Backend& backend, std::string_view project_id,
                         ListingVisitor& visitor) {
    auto project = TRY(find_project(backend, project_id));
    auto handle = open_project_handle(project.root);
    // The root's own failure is the system's text alone, as for every walk of this file.
    std::string prefix = project.root.native() + ": ";
    if (!handle && handle.error().starts_with(prefix) &&
        !handle.error().ends_with(ProjectHandle::k_project_folder_is_link))
        return failure(handle.error().substr(prefix.size()));
    if (!handle)
        return failure(handle.error());
    return walk_project_handle(*handle, visitor, backend.shutdown_check());
}

} // namespace

Result<ProjectListing> list_project_files(const Backend& backend, std::string_view project_id) {
    ProjectListing listing;
    ListingCollector collector(listing);
    TRY(walk_open_project(backend, project_id, collector));
    return listing;
}

Result<ProjectListing> list_open_project(const ProjectHandle& handle,
                                         const ShutdownCheck& shutdown) {
    ProjectListing listing;
    ListingCollector collector(listing);
    TRY(walk_project_handle(handle, collector, shutdown));
    return listing;
}

Result<std::string> list_project_files_json(const Backend& backend, std::string_view project_id) {
    ListingWriter writer;
    TRY(walk_open_project(backend, project_id, writer));
    return std::move(writer).finish();
}

std::string project_listing_reply(const ProjectListing& listing) {
    ListingWriter writer;
    for (const auto& folder : listing.folders)
        writer.folder(folder);
    for (const auto& file : listing.files)
        writer.file(file.path, file.size, file.modified);
    return std::move(writer).finish();
}

} // namespace quillora

#include "core/templates/template_library.hpp"

#include "core/backend/counted_read.hpp"
#include "core/templates/template_metadata.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/text/unicode_text.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>

namespace quillora {

namespace {

constexpr std::string_view k_id_prefix = "private:";
constexpr std::string_view k_metadata_key = "template.json";
constexpr std::array<std::string_view, 4> k_categories = {"starter", "professional", "academic",
                                                          "creative"};

class Sha1Stream {
  public:
    Sha1Stream() : m_context(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        EVP_DigestInit_ex(m_context.get(), EVP_sha1(), nullptr);
    }
    void add(const void* data, std::size_t size) { EVP_DigestUpdate(m_context.get(), data, size); }
    void add_length(std::uint64_t length) {
        std::array<unsigned char, 8> bytes{};
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<unsigned char>(length >> (8 * i));
        add(bytes.data(), bytes.size());
    }
    void add_sized(const void* data, std::size_t size) {
        add_length(size);
        add(data, size);
    }
    std::string hex() {
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int size = 0;
        EVP_DigestFinal_ex(m_context.get(), digest.data(), &size);
        constexpr char k_digits[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < size; ++i) {
            text.push_back(k_digits[digest[i] >> 4]);
            text.push_back(k_digits[digest[i] & 15]);
        }
        return text;
    }

  private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> m_context;
};

// The main document: the given mainFile when it names one of `tex_keys`, else the one candidate
// (a ".tex" file that `documentclass` finds the command in).
Result<std::string>
choose_main_file(const TemplateMetadata& metadata, const std::vector<std::string>& tex_keys,
                 const std::function<Result<bool>(const std::string&)>& documentclass) {
    if (metadata.main_file) {
        TRY(validate_main_file(*metadata.main_file));
        if (std::find(tex_keys.begin(), tex_keys.end(), *metadata.main_file) == tex_keys.end())
            return failure("mainFile must name an existing .tex file");
        return *metadata.main_file;
    }
    std::vector<std::string> candidates;
    for (const auto& key : tex_keys) {
        if (TRY(documentclass(key)))
            candidates.push_back(key);
    }
    if (candidates.size() == 1)
        return candidates.front();
    if (tex_keys.size() == 1)
        return tex_keys.front();
    if (tex_keys.empty())
        return failure("Add a .tex file to this folder");
    return failure("Several main documents found; set mainFile in template.json");
}

// A template file's bytes, or why they cannot be read, without the path (the caller names it
// once). A named pipe, a device or a socket is refused without opening it: its content is not a
// file's and a read could wait for ever. The read refuses one that took a file's place after
// the listing with a text of its own, which names the path; that case gets the same reason.
Result<Bytes> read_template_file(const std::filesystem::path& path, EntryType type) {
    constexpr const char* k_not_regular = "not a regular file";
    if (type != EntryType::File)
        return failure(k_not_regular);
    auto bytes = read_file_no_follow(path);
    if (!bytes && bytes.error() == path.string() + " is not a regular file")
        return failure(k_not_regular);
    return bytes;
}

// The size of the template file at `path` as listed, refused at once, by name, when it passes
// what the process's whole lets one read hold: "<path>: larger than the <n> bytes the program
// may hold".
Result<std::uint64_t> listed_template_file_size(const std::filesystem::path& path) {
    auto info = file_info(path, Links::NoFollow);
    if (!info)
        return failure(lossy_path_text(path) + ": " + info.error());
    TRY(check_counted_size(info->size, lossy_path_text(path), ReadCost::Text));
    return info->size;
}

// The template file at `path`, whose room for `listed` bytes `room` holds already, read as
// read_template_file reads it (failures named "<path>: <error>"); what it holds past that (a file
// that grew since it was listed) is counted in `room` at once, never waiting while room is held.
Result<Bytes> read_listed_template_file(const std::filesystem::path& path, std::uint64_t listed,
                                        MemoryAccount::Charge& room, const ShutdownCheck& stop) {
    auto bytes = read_template_file(path, EntryType::File);
    if (!bytes)
        return failure(lossy_path_text(path) + ": " + bytes.error());
    if (bytes->capacity() > listed)
        TRY(take_room(room, bytes->capacity() - listed, stop, RoomWait::AtOnce));
    return bytes;
}

} // namespace

std::filesystem::path template_library_root(const Backend& backend) {
    return backend->home / ".codexorvel/templates";
}

namespace {

// Visits a kept file of a template: its key, its path and its type as listed.
using TemplateFileVisit =
    std::function<Status(std::string key, const std::filesystem::path& path, EntryType type)>;

// The walk of read_template_files, handing each kept file to `visit` instead of reading it.
Status walk_template_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                           std::vector<std::string>& folders, const ShutdownCheck& stop,
                           const TemplateFileVisit& visit) {
    auto reader = TRY(Folder::open(folder));
    for (;;) {
        TRY(stop.status());
        auto entry = TRY(reader.next());
        if (!entry)
            return {};
        auto name = lossy_utf8(entry->name_view());
        if (is_skipped_template_name(name))
            continue;
        auto full_path = folder / entry->name;
        auto type = entry->type;
        if (type == EntryType::Link)
            return failure("Symlinks are not supported: " + lossy_path_text(full_path));
        auto key = lossy_path_text(full_path.lexically_relative(root));
        std::replace(key.begin(), key.end(), '\\', '/');
        TRY(validate_main_file(key));
        if (type == EntryType::Folder) {
            folders.push_back(key);
            TRY(walk_template_files(root, full_path, folders, stop, visit));
            continue;
        }
        TRY(visit(std::move(key), full_path, type));
    }
}

// Hands the bytes of a template file to `take` a buffer at a time, after its length; fails as
// read_template_file does, and with "<path>: file changed while it was read" when it did.
Status stream_template_file(const std::filesystem::path& path,
                            const std::function<void(std::uint64_t)>& length,
                            const std::function<void(std::span<const std::uint8_t>)>& take) {
    auto named = [&](const std::string& error) {
        if (error == path.string() + " is not a regular file")
            return failure(lossy_path_text(path) + ": not a regular file");
        return failure(lossy_path_text(path) + ": " + error);
    };
    auto info = file_info(path, Links::NoFollow);
    if (!info)
        return named(info.error());
    if (info->type != EntryType::File)
        return failure(lossy_path_text(path) + ": not a regular file");
    length(info->size);
    std::uint64_t seen = 0;
    auto read = read_file_no_follow_in_pieces(path, [&](std::span<const std::uint8_t> piece) {
        seen += piece.size();
        take(piece);
    });
    if (!read)
        return named(read.error());
    if (seen != info->size)
        return failure(lossy_path_text(path) + ": file changed while it was read");
    return {};
}

} // namespace

Status read_template_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                           TemplateFiles& files, std::vector<std::string>& folders,
                           MemoryAccount::Charge& room, const ShutdownCheck& stop) {
    struct Listed {
        std::string key;
        std::filesystem::path path;
        std::uint64_t size = 0;
    };
    std::vector<Listed> listed;
    std::uint64_t total = 0;
    TRY(walk_template_files(
        root, folder, folders, stop,
        [&](std::string key, const std::filesystem::path& path, EntryType type) -> Status {
            if (type != EntryType::File)
                return failure(lossy_path_text(path) + ": not a regular file");
            auto size = TRY(listed_template_file_size(path));
            total += size;
            listed.push_back({std::move(key), path, size});
            return {};
        }));
    // The files are held together: room for all of them is taken before the first is read, so
    // that the read never waits for room while it holds some.
    TRY(check_counted_size(total, lossy_path_text(folder), ReadCost::Text));
    TRY(take_room(room, static_cast<std::size_t>(total), stop, RoomWait::Wait));
    for (auto& entry : listed) {
        TRY(stop.status());
        auto bytes = TRY(read_listed_template_file(entry.path, entry.size, room, stop));
        files.insert_or_assign(std::move(entry.key), std::move(bytes));
    }
    return {};
}

std::string template_revision(const TemplateFiles& files, const std::vector<std::string>& folders) {
    Sha1Stream stream;
    for (const auto& [key, bytes] : files) {
        stream.add_sized(key.data(), key.size());
        stream.add_sized(bytes.data(), bytes.size());
    }
    for (const auto& key : folders)
        stream.add_sized(key.data(), key.size());
    return stream.hex();
}

Result<ResolvedTemplate> resolve_template(const Backend& backend, std::string_view id,
                                          TemplateContent content) {
    if (id.size() < k_id_prefix.size() || !id.starts_with(k_id_prefix))
        return failure("Unknown private template");
    auto folder_part = id.substr(k_id_prefix.size());
    if (folder_part.empty() || path_component_count(folder_part) != 1)
        return failure("Unknown private template");
    TRY(validate_main_file(folder_part));

    // A trailing separator would make the system follow a link named by the folder part.
    auto folder_name = folder_part;
    while (folder_name.ends_with('/'))
        folder_name.remove_suffix(1);
    auto folder = template_library_root(backend) / std::string(folder_name);
    auto info = file_info(folder, Links::NoFollow);
    if (!info)
        return failure("Template is unavailable: " + info.error());
    if (info->type != EntryType::Folder)
        return failure("Template must be a directory, not a symlink");

    TemplateFiles files;
    MemoryAccount::Charge room; // what `files`, or template.json alone, hold
    std::map<std::string, std::filesystem::path> paths; // for TemplateContent::Hash
    std::vector<std::string> folders;
    if (content == TemplateContent::Read) {
        TRY(read_template_files(folder, folder, files, folders, room, backend.shutdown_check()));
    } else {
        TRY(walk_template_files(
            folder, folder, folders, backend.shutdown_check(),
            [&](std::string key, const std::filesystem::path& path, EntryType type) -> Status {
                if (type != EntryType::File)
                    return failure(lossy_path_text(path) + ": not a regular file");
                paths.insert_or_assign(std::move(key), path);
                return {};
            }));
    }
    std::sort(folders.begin(), folders.end());

    TemplateMetadata metadata;
    std::optional<Bytes> metadata_bytes; // read for TemplateContent::Hash
    const Bytes* metadata_text = nullptr;
    if (auto found = files.find(std::string(k_metadata_key)); found != files.end()) {
        metadata_text = &found->second;
    } else if (auto path = paths.find(std::string(k_metadata_key)); path != paths.end()) {
        auto size = TRY(listed_template_file_size(path->second));
        TRY(take_room(room, static_cast<std::size_t>(size), backend.shutdown_check(),
                      RoomWait::Wait));
        metadata_bytes =
            TRY(read_listed_template_file(path->second, size, room, backend.shutdown_check()));
        metadata_text = &*metadata_bytes;
    }
    if (metadata_text) {
        auto parsed = parse_template_metadata(std::string_view(
            reinterpret_cast<const char*>(metadata_text->data()), metadata_text->size()));
        if (!parsed)
            return failure("Invalid template.json: " + parsed.error());
        metadata = std::move(*parsed);
    }
    std::string main_file;
    std::string revision;
    if (content == TemplateContent::Read) {
        main_file = TRY(choose_main_file(
            metadata, collect_tex_files(files), [&](const std::string& key) -> Result<bool> {
                const auto& bytes = files.at(key);
                return has_documentclass(
                    std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
            }));
    } else {
        std::vector<std::string> keys;
        for (const auto& [key, path] : paths)
            keys.push_back(key);
        main_file = TRY(choose_main_file(
            metadata, collect_tex_keys(keys), [&](const std::string& key) -> Result<bool> {
                DocumentclassScan scan;
                TRY(stream_template_file(
                    paths.at(key), [](std::uint64_t) {},
                    [&](std::span<const std::uint8_t> piece) {
                        scan.add(std::string_view(reinterpret_cast<const char*>(piece.data()),
                                                  piece.size()));
                    }));
                return scan.finish();
            }));
    }
    auto category = metadata.category.value_or("starter");
    if (std::find(k_categories.begin(), k_categories.end(), category) == k_categories.end())
        return failure("Unknown category in template.json");
    if (content == TemplateContent::Read) {
        revision = template_revision(files, folders);
    } else {
        // The same hash as template_revision's, a buffer of each file at a time.
        Sha1Stream stream;
        for (const auto& [key, path] : paths) {
            TRY(backend.shutdown_check().status());
            stream.add_sized(key.data(), key.size());
            TRY(stream_template_file(
                path, [&](std::uint64_t length) { stream.add_length(length); },
                [&](std::span<const std::uint8_t> piece) {
                    stream.add(piece.data(), piece.size());
                }));
        }
        for (const auto& key : folders)
            stream.add_sized(key.data(), key.size());
        revision = stream.hex();
    }
    files.erase(std::string(k_metadata_key));

    ResolvedTemplate resolved;
    resolved.id = std::string(id);
    resolved.name =
        metadata.name && !is_blank_text(*metadata.name) ? *metadata.name : std::string(folder_part);
    resolved.description = metadata.description.value_or("");
    resolved.category = std::move(category);
    resolved.tags = std::move(metadata.tags);
    resolved.main_file = std::move(main_file);
    resolved.revision = std::move(revision);
    resolved.folders = std::move(folders);
    resolved.files = std::move(files);
    if (content == TemplateContent::Read)
        resolved.room = std::move(room);
    return resolved;
}

Result<ResolvedTemplate> check_template_revision(const Backend& backend, std::string_view id,
                                                 std::string_view revision,
                                                 TemplateContent content) {
    auto resolved = TRY(resolve_template(backend, id, content));
    if (resolved.revision != revision)
        return failure(k_template_changed_message);
    return resolved;
}

} // namespace quillora

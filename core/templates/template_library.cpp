#include "core/templates/template_library.hpp"

#include "core/templates/template_metadata.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/text/unicode_text.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>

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

// The main document: the given mainFile when it names a ".tex" key, else the one candidate.
Result<std::string> choose_main_file(const TemplateMetadata& metadata, const TemplateFiles& files) {
    auto tex_keys = collect_tex_files(files);
    if (metadata.main_file) {
        TRY(validate_main_file(*metadata.main_file));
        if (std::find(tex_keys.begin(), tex_keys.end(), *metadata.main_file) == tex_keys.end())
            return failure("mainFile must name an existing .tex file");
        return *metadata.main_file;
    }
    std::vector<std::string> candidates;
    for (const auto& key : tex_keys) {
        const auto& bytes = files.at(key);
        if (has_documentclass(
                std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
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

} // namespace

std::filesystem::path template_library_root(const Backend& backend) {
    return backend->home / ".codexorvel/templates";
}

Status read_template_files(const std::filesystem::path& root, const std::filesystem::path& folder,
                           TemplateFiles& files, std::vector<std::string>& folders,
                           const ShutdownCheck& stop) {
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
            TRY(read_template_files(root, full_path, files, folders, stop));
            continue;
        }
        auto bytes = read_template_file(full_path, type);
        if (!bytes)
            return failure(lossy_path_text(full_path) + ": " + bytes.error());
        files.insert_or_assign(std::move(key), std::move(*bytes));
    }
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

Result<ResolvedTemplate> resolve_template(const Backend& backend, std::string_view id) {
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
    std::vector<std::string> folders;
    TRY(read_template_files(folder, folder, files, folders, backend.shutdown_check()));
    std::sort(folders.begin(), folders.end());

    TemplateMetadata metadata;
    if (auto found = files.find(std::string(k_metadata_key)); found != files.end()) {
        auto parsed = parse_template_metadata(std::string_view(
            reinterpret_cast<const char*>(found->second.data()), found->second.size()));
        if (!parsed)
            return failure("Invalid template.json: " + parsed.error());
        metadata = std::move(*parsed);
    }
    auto main_file = TRY(choose_main_file(metadata, files));
    auto category = metadata.category.value_or("starter");
    if (std::find(k_categories.begin(), k_categories.end(), category) == k_categories.end())
        return failure("Unknown category in template.json");
    auto revision = template_revision(files, folders);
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
    return resolved;
}

Result<ResolvedTemplate> check_template_revision(const Backend& backend, std::string_view id,
                                                 std::string_view revision) {
    auto resolved = TRY(resolve_template(backend, id));
    if (resolved.revision != revision)
        return failure(k_template_changed_message);
    return resolved;
}

} // namespace quillora

/*
 * Names, lists and reads small JSON records kept as single files directly in the data folder. Path
 * building and listing share one name form, so an id found under a prefix leads back to its file.
 * Reading takes a finished path and checks the content's shape before handing it out.
 */
#include "core/backend/data_records.hpp"

#include "core/backend/state_store.hpp"
#include "platform/fs/folder.hpp"
#include "platform/json/stored_record.hpp"

namespace quillora {

namespace {

constexpr std::string_view k_suffix = ".json";

} // namespace

Result<std::filesystem::path> data_record_path(const Backend& backend, std::string_view prefix,
                                               std::string_view id) {
    auto folder = TRY(data_folder(backend));
    return folder / (std::string(prefix) + std::string(id) + std::string(k_suffix));
}

std::vector<std::string> data_record_ids(const std::filesystem::path& data, std::string_view prefix,
                                         bool (*is_id)(std::string_view)) {
    std::vector<std::string> ids;
    auto listing = Folder::open(data, Links::NoFollow);
    while (listing) {
        // A failure partway ends the loop just as the last entry does: the ids found so far are
        // returned.
        auto entry = listing->next();
        if (!entry || !*entry)
            break;
        auto name = (*entry)->name_view();
        // The strict length test rules out an empty id and keeps the subtraction below from
        // wrapping: with the prefix "ab-", "ab-.json" (8 = 3 + 5) is skipped and "ab-x.json" gives
        // "x".
        if (name.size() <= prefix.size() + k_suffix.size() || !name.starts_with(prefix) ||
            !name.ends_with(k_suffix))
            continue;
        auto id = name.substr(prefix.size(), name.size() - prefix.size() - k_suffix.size());
        if (is_id(id))
            ids.emplace_back(id);
    }
    return ids;
}

std::optional<Json> read_data_record(const std::filesystem::path& path,
                                     std::initializer_list<const char*> string_keys) {
    auto text = read_stored_record(path, k_small_record_bytes);
    if (!text)
        return std::nullopt;
    auto json = parse_stored_json(*text, path.native());
    if (!json || !json->is_object())
        return std::nullopt;
    // Keys beyond these are let through unchecked.
    for (const char* key : string_keys) {
        auto found = json->find(key);
        if (found == json->end() || !found->is_string())
            return std::nullopt;
    }
    return std::move(*json);
}

} // namespace quillora

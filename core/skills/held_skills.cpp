#include "core/skills/held_skills.hpp"

#include "platform/text/lossy_utf8.hpp"

namespace quillora {

namespace fs = std::filesystem;

namespace {

std::function<void(const fs::path&)>& step_hook() {
    static std::function<void(const fs::path&)> hook;
    return hook;
}

bool equals_ignoring_ascii_case(std::string_view left, std::string_view right) {
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(a) == lower(b);
           });
}

// What stands at a description file's name.
enum class Found { Nothing, Link, File };

Found found_at(const Folder& folder, const char* name) {
    auto info = folder.info(name);
    if (!info)
        return Found::Nothing;
    if (info->type == EntryType::Link)
        return Found::Link;
    return info->type == EntryType::File ? Found::File : Found::Nothing;
}

// The name of the folder's description file, or of a link standing at it; nothing when neither.
std::optional<std::pair<std::string, Found>> description_name(const Folder& folder) {
    for (const char* name : {"SKILL.md", "skill.md"})
        if (auto found = found_at(folder, name); found != Found::Nothing)
            return std::pair{std::string(name), found};
    auto listing = folder.open_folder(".");
    if (!listing)
        return std::nullopt;
    for (;;) {
        auto entry = listing->next();
        if (!entry || !*entry)
            return std::nullopt;
        std::string name = (*entry)->name;
        if (!is_valid_utf8(name) || !equals_ignoring_ascii_case(name, "skill.md"))
            continue;
        if (auto found = found_at(folder, name.c_str()); found != Found::Nothing)
            return std::pair{std::move(name), found};
    }
}

Result<std::string> read_through(const Folder& folder, const std::string& name) {
    OpenOptions options;
    options.links = Links::NoFollow;
    options.blocking = Blocking::NoWait;
    auto file = TRY(folder.open_file(name.c_str(), options));
    if (TRY(file.info()).type != EntryType::File)
        return failure(name + " is not a regular file");
    std::string text;
    TRY(file.read_to_end(text));
    return text;
}

// The description file `name` of the open `folder` as a skill's text.
Result<std::string> read_description(const Folder& folder, const std::string& name) {
    auto text = read_through(folder, name);
    if (!text)
        return failure("Failed to read SKILL.md: " + text.error());
    if (!is_valid_utf8(*text))
        return failure("Failed to read SKILL.md: stream did not contain valid UTF-8");
    return std::move(*text);
}

Status collect(const Folder& folder, const fs::path& relative, std::vector<HeldSkill>& found,
               const ShutdownCheck& shutdown) {
    TRY(shutdown.status());
    if (auto description = description_name(folder)) {
        if (description->second == Found::File)
            found.push_back(HeldSkill{relative, read_description(folder, description->first)});
        return {};
    }
    auto listing = folder.open_folder(".");
    if (!listing)
        return {};
    for (;;) {
        auto entry = listing->next();
        if (!entry || !*entry)
            return {};
        TRY(shutdown.status());
        if ((*entry)->type != EntryType::Folder)
            continue;
        std::string name = (*entry)->name;
        if (step_hook())
            step_hook()(relative / name);
        // Swapped for a link or anything else since it was listed: never entered.
        auto child = folder.open_folder_if_real(name.c_str());
        if (!child || !*child)
            continue;
        TRY(collect(**child, relative / name, found, shutdown));
    }
}

} // namespace

void set_held_skills_step_hook(std::function<void(const fs::path& relative)> hook) {
    step_hook() = std::move(hook);
}

std::optional<Result<std::string>> read_held_skill_file(const Folder& folder) {
    auto description = description_name(folder);
    if (!description || description->second != Found::File)
        return std::nullopt;
    return read_description(folder, description->first);
}

Result<std::vector<HeldSkill>> held_skills_in(const Folder& root, const ShutdownCheck& shutdown) {
    std::vector<HeldSkill> found;
    TRY(collect(root, fs::path(), found, shutdown));
    return found;
}

} // namespace quillora

/*
 * Finds, reads, names and copies skill folders. A folder counts as a skill when find_skill_md sees
 * a description file directly inside it; collect_skill_folders walks a tree with that test and
 * goes no deeper at a hit. read_installed_skill streams the front of that file through
 * read_skill_front and hands it to parse_installed_skill, whose record installed_skill_json turns
 * into JSON. Copying recurses on its own, carrying a stack of the source folders it is inside.
 * Nothing is remembered between calls, so each answer reflects the disk at that moment.
 */
#include "core/skills/skill_folders.hpp"

#include "core/skills/skill_front.hpp"

#include "platform/fs/file.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/json/json_store.hpp"
#include "platform/text/lines.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/text/trim.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <system_error>

namespace quillora {

namespace fs = std::filesystem;

// ordered_json writes the keys in the order they are set here, so moving a line changes the
// output.
nlohmann::ordered_json installed_skill_json(const InstalledSkill& skill) {
    nlohmann::ordered_json json;
    json["id"] = skill.id;
    json["name"] = skill.name;
    json["domain"] = skill.domain;
    json["description"] = skill.description;
    json["folder"] = skill.folder;
    return json;
}

nlohmann::ordered_json skills_status_json(const SkillsStatus& status) {
    nlohmann::ordered_json json;
    json["installed"] = status.installed;
    json["skill_count"] = status.skill_count;
    json["location"] = status.location;
    return json;
}

fs::path skills_root(const Backend& backend, const std::optional<std::string>& project_path) {
    fs::path base = project_path ? fs::path(*project_path) : backend->home;
    return base / ".agents" / "skills";
}

Status ensure_skills_root(const Backend& backend, const fs::path& root) {
    auto made = ensure_directory(backend, root, backend->home / ".agents");
    // Success alone is not enough: the root must also resolve to a directory, which a link to one
    // satisfies. An error from ensure_directory is passed on unchanged, and the message below
    // covers only a reported success without a directory.
    if (made && is_directory_following_links(root))
        return {};
    if (!made)
        return made;
    return failure(backend->host->cannot_create_message(
        lossy_path_text(root), lossy_path_text(backend->home / ".agents")));
}

std::string sanitize_skill_folder_name(std::string_view name) {
    std::string cleaned;
    cleaned.reserve(name.size());
    // The bytes must be unsigned: as negative values, those from 0x80 up would pass the test for
    // ASCII below. "Été Pack!" becomes "-t--pack-" and, once trimmed, "t--pack"; inner runs of "-"
    // are not merged.
    for (unsigned char c : name) {
        if (c >= 'A' && c <= 'Z')
            cleaned.push_back(static_cast<char>(c - 'A' + 'a'));
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')
            cleaned.push_back(static_cast<char>(c));
        else if (c < 0x80 || c >= 0xC0)
            cleaned.push_back('-'); // one "-" per character: continuation bytes add nothing
    }
    auto first = cleaned.find_first_not_of('-');
    // Reached for an empty name and for one such as "!!!" that turned wholly into "-".
    if (first == std::string::npos)
        return {};
    auto last = cleaned.find_last_not_of('-');
    return cleaned.substr(first, last - first + 1);
}

namespace {

bool equals_ignoring_ascii_case(std::string_view left, std::string_view right) {
    return std::ranges::equal(left, right, [](char a, char b) {
        // Lower-cased by hand so that the locale plays no part; bytes outside A to Z compare as
        // they are.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        return lower(a) == lower(b);
    });
}

} // namespace

std::optional<fs::path> find_skill_md(const fs::path& folder) {
    // The two usual spellings are tried directly, so the folder is listed only for the others, and
    // SKILL.md wins when several exist.
    for (const char* name : {"SKILL.md", "skill.md"}) {
        auto candidate = folder / name;
        if (is_file_following_links(candidate))
            return candidate;
    }
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error)
        return std::nullopt;
    for (auto end = fs::directory_iterator(); entries != end; entries.increment(error)) {
        if (error)
            return std::nullopt;
        auto name = entries->path().filename().native();
        if (name.size() != 8 || !is_valid_utf8(name) ||
            !equals_ignoring_ascii_case(name, "skill.md"))
            continue;
        if (is_file_following_links(entries->path()))
            return entries->path();
    }
    return std::nullopt;
}

Status collect_skill_folders(const fs::path& folder, std::vector<fs::path>& found,
                             const ShutdownCheck& shutdown) {
    // Asked on entry too, so that a raised shutdown is noticed even when the folder is a skill
    // itself or has no entries.
    TRY(shutdown.status());
    if (find_skill_md(folder)) {
        found.push_back(folder);
        return {};
    }
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error)
        return {};
    for (auto end = fs::directory_iterator(); entries != end; entries.increment(error)) {
        if (error)
            return {};
        TRY(shutdown.status());
        std::error_code type_error;
        // symlink_status looks at the entry itself, so a link to a folder is not of type directory
        // and is skipped. Without this, a link to a parent folder would lead the recursion round
        // in circles.
        auto status = entries->symlink_status(type_error);
        if (type_error || status.type() != fs::file_type::directory)
            continue;
        TRY(collect_skill_folders(entries->path(), found, shutdown));
    }
    return {};
}

// The status can be dropped because the search fails only for a shutdown; unreadable folders
// simply add nothing.
void collect_skill_folders(const fs::path& folder, std::vector<fs::path>& found) {
    (void)collect_skill_folders(folder, found, ShutdownCheck());
}

std::optional<fs::path> last_component(const fs::path& path) {
    auto text = path.native();
    // filename() is empty for a path ending in "/", so "/x/pack//" is first cut to "/x/pack". A
    // lone "/" is kept and ends up as none below.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    auto name = fs::path(text).filename();
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    return name;
}

// The list is taken by value so that the match can be moved out of it. With duplicate names the
// order of the list decides.
std::optional<fs::path> find_skill_folder(std::vector<fs::path> folders, std::string_view name) {
    for (auto& folder : folders) {
        auto last = last_component(folder);
        if (last && is_valid_utf8(last->native()) && last->native() == name)
            return std::move(folder);
    }
    return std::nullopt;
}

namespace {

// Copies one folder; `copying` holds the source folders on the way down, so that a link back to
// one of them is caught instead of copied without end.
Status copy_tree(const fs::path& source, const fs::path& destination,
                 std::vector<fs::path>& copying, const ShutdownCheck& shutdown) {
    std::error_code error;
    // An existing directory is no error here, which lets a copy merge into it. The destination is
    // made before the source is listed, so an unreadable source still leaves an empty folder
    // behind.
    fs::create_directories(destination, error);
    if (error)
        return failure(fmt::format("Failed to create dir {}: {}", lossy_path_text(destination),
                                   os_error_text(error)));
    fs::directory_iterator entries(source, error);
    if (error)
        return failure(fmt::format("Failed to read dir {}: {}", lossy_path_text(source),
                                   os_error_text(error)));
    copying.push_back(source);
    for (auto end = fs::directory_iterator(); entries != end; entries.increment(error)) {
        if (error)
            break; // the rest of the listing cannot be read
        TRY(shutdown.status());
        const auto& entry = entries->path();
        auto target = destination / entry.filename();
        if (is_directory_following_links(entry)) {
            // Only a link can lead back to a folder further up, so real folders skip the
            // comparison. fs::equivalent compares the folders themselves, not their spelling, and
            // so recognises an ancestor reached by another path.
            if (is_symlink_entry(entry)) {
                bool loops = std::ranges::any_of(copying, [&](const fs::path& ancestor) {
                    std::error_code same_error;
                    return fs::equivalent(entry, ancestor, same_error);
                });
                if (loops)
                    return failure(fmt::format("Failed to copy {}: {}", lossy_path_text(entry),
                                               os_error_text(ELOOP)));
            }
            TRY(copy_tree(entry, target, copying, shutdown));
            continue;
        }
        std::error_code copy_error;
        fs::copy_file(entry, target, fs::copy_options::overwrite_existing, copy_error);
        if (copy_error)
            return failure(fmt::format("Failed to copy {}: {}", lossy_path_text(entry),
                                       os_error_text(copy_error)));
    }
    // Popped so that a sibling linking to this finished folder is copied, not taken for a loop.
    // Early returns skip this, which does no harm as a failure ends the whole copy.
    copying.pop_back();
    return {};
}

// The first `limit` Unicode scalar values of valid UTF-8 text.
std::string first_scalars(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are not counted. The cut falls on
        // the lead byte after the last one allowed, so no character is split: "aéb" with limit 2
        // gives "aé".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (count == limit)
            return std::string(text.substr(0, i));
        ++count;
    }
    return std::string(text);
}

bool is_blank(std::string_view line) {
    return trim_ascii_space(line).empty();
}

} // namespace

Status copy_dir_recursive(const fs::path& source, const fs::path& destination,
                          const ShutdownCheck& shutdown) {
    std::vector<fs::path> copying;
    return copy_tree(source, destination, copying, shutdown);
}

InstalledSkill parse_installed_skill(std::string_view text, const std::string& folder_name) {
    InstalledSkill skill;
    skill.id = folder_name;
    skill.folder = folder_name;
    skill.name = folder_name;
    // "bio-tools" gives "bio"; without a "-", find returns npos and the whole folder name is the
    // domain.
    skill.domain = folder_name.substr(0, folder_name.find('-'));
    auto lines = split_lines(text);
    // The title may stand on any line, but "# " must be its first two characters, so "## Usage"
    // and indented headings do not match.
    auto title = std::ranges::find_if(
        lines, [](std::string_view line) { return line.size() >= 2 && line.starts_with("# "); });
    if (title == lines.end())
        return skill;
    std::string_view name = *title;
    // Repeated marks go too: "# # Pack" is named "Pack".
    while (name.starts_with("# "))
        name.remove_prefix(2);
    skill.name = std::string(trim_ascii_space(name));
    auto line = std::next(title);
    while (line != lines.end() && is_blank(*line))
        ++line;
    std::string description;
    // The paragraph ends at a blank line, a line starting with "#" or the end of the text; its
    // lines are joined by single spaces.
    for (bool first = true; line != lines.end() && !is_blank(*line) && !line->starts_with("#");
         ++line, first = false) {
        if (!first)
            description.push_back(' ');
        description.append(*line);
    }
    // read_skill_front keeps only enough text for this limit; going past 256 characters needs a
    // larger k_line_kept there.
    skill.description = first_scalars(description, 200);
    return skill;
}

std::optional<InstalledSkill> read_installed_skill(const fs::path& folder) {
    auto file = find_skill_md(folder);
    if (!file)
        return std::nullopt;
    // Only the front the record is made of is kept; the rest is only checked to be UTF-8.
    auto opened = open_regular_file(*file);
    if (!opened)
        return std::nullopt;
    auto text = read_skill_front(*opened, file->native());
    if (!text)
        return std::nullopt;
    auto last = last_component(folder);
    if (!last)
        return std::nullopt;
    return parse_installed_skill(*text, lossy_path_text(*last));
}

bool path_less(const fs::path& left, const fs::path& right) {
    // Comparing whole components puts "a/b" before "a-b", whereas plain string order would reverse
    // them because "-" sorts before "/".
    return std::lexicographical_compare(
        left.begin(), left.end(), right.begin(), right.end(),
        [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
}

bool path_starts_with(const fs::path& path, const fs::path& prefix) {
    // "/x/pack-2" does not start with "/x/pack", as whole components must match. The test is on
    // text alone: links and ".." are not resolved, and a prefix ending in "/" has an empty last
    // component that must match as well.
    auto [prefix_end, path_end] =
        std::ranges::mismatch(prefix, path, [](const fs::path& a, const fs::path& b) {
            return a.native() == b.native();
        });
    return prefix_end == prefix.end();
}

} // namespace quillora

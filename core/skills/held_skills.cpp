/*
 * Finds skill folders below an open folder and reads their description files, going from one open
 * folder to the next instead of by full path. The walk is depth first: a folder with a description
 * is taken as a skill and not searched further, and one without has its subfolders entered in
 * turn. The walk and the single read share one rule for what counts as a description, so they
 * agree on which folders are skills. Folders that cannot be opened are passed over, but a shutdown
 * ends the walk with its error.
 */
#include "core/skills/held_skills.hpp"

#include "core/backend/answer_memory.hpp"
#include "core/backend/counted_read.hpp"
#include "core/skills/skill_front.hpp"
#include "platform/text/lossy_utf8.hpp"

namespace quillora {

namespace fs = std::filesystem;

namespace {

// Returned by reference so that the setter can replace it. It is empty until then, and calling an
// empty std::function throws, so callers test it first.
std::function<void(const fs::path&)>& step_hook() {
    static std::function<void(const fs::path&)> hook;
    return hook;
}

// Folds A to Z only, whatever the locale. Comparing the sizes first keeps std::equal from reading
// past the end of `right`.
bool equals_ignoring_ascii_case(std::string_view left, std::string_view right) {
    return left.size() == right.size() &&
           std::equal(left.begin(), left.end(), right.begin(), [](char a, char b) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(a) == lower(b);
           });
}

// What stands at a description file's name.
enum class Found { Nothing, Link, File };

// A folder or other special entry with this name counts as nothing, as does a name that cannot be
// looked up. A link is reported apart because it still settles what the folder is.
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
    // The two usual spellings are tried before any listing, and SKILL.md wins if both exist. A
    // link at SKILL.md is returned as well, so it hides a regular skill.md beside it.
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
        // The type is asked for again by name, so a folder called Skill.MD is passed over and the
        // search goes on.
        if (auto found = found_at(folder, name.c_str()); found != Found::Nothing)
            return std::pair{std::move(name), found};
    }
}

// The type is checked on the file already opened, so the check and the later read concern the same
// file. NoWait keeps the opening from hanging on something like a named pipe without a writer.
Result<File> open_through(const Folder& folder, const std::string& name) {
    OpenOptions options;
    options.links = Links::NoFollow;
    options.blocking = Blocking::NoWait;
    auto file = TRY(folder.open_file(name.c_str(), options));
    if (TRY(file.info()).type != EntryType::File)
        return failure(name + " is not a regular file");
    return file;
}

// The front of the description file `name` of the open `folder`, from which a skill's record is
// made.
Result<std::string> read_description_front(const Folder& folder, const std::string& name) {
    // The lambda collects the failures of both steps so that they get the same prefix below.
    auto text = [&]() -> Result<std::string> {
        auto file = TRY(open_through(folder, name));
        return read_skill_front(file, name);
    }();
    if (!text)
        return failure("Failed to read SKILL.md: " + text.error());
    return std::move(*text);
}

// The whole description file `name` of the open `folder` as a skill's text, counted while read
// as a text held beside the answer it becomes (half the whole at most, and an answer within the
// whole: text_answer_room), and for as long as it is held.
Result<CountedText> read_description(const Folder& folder, const std::string& name,
                                     const fs::path& shown, const ShutdownCheck& stop) {
    auto text = [&]() -> Result<CountedText> {
        auto file = TRY(open_through(folder, name));
        return read_counted_file(file, (shown / name).native(), UINT64_MAX,
                                 ReadCost::TextAndDecoded, stop);
    }();
    if (!text)
        return failure("Failed to read SKILL.md: " + text.error());
    if (!is_valid_utf8(text->text))
        return failure("Failed to read SKILL.md: stream did not contain valid UTF-8");
    // Only whether the answer would fit matters here; the room itself is let go again at the end
    // of this statement.
    if (auto room = text_answer_room(text->text, (shown / name).native()); !room)
        return failure("Failed to read SKILL.md: " + room.error());
    return std::move(*text);
}

Status collect(const Folder& folder, const fs::path& relative, std::vector<HeldSkill>& found,
               const ShutdownCheck& shutdown, HeldText text) {
    TRY(shutdown.status());
    // A link standing as the description ends the search of this folder too, but no skill is
    // recorded for it.
    if (auto description = description_name(folder)) {
        if (description->second == Found::File)
            found.push_back(
                HeldSkill{relative, text == HeldText::Front
                                        ? read_description_front(folder, description->first)
                                        : Result<std::string>()});
        return {};
    }
    auto listing = folder.open_folder(".");
    if (!listing)
        return {};
    for (;;) {
        auto entry = listing->next();
        if (!entry || !*entry)
            return {};
        // Asked again for each entry, so a long listing without subfolders also stops at shutdown.
        TRY(shutdown.status());
        if ((*entry)->type != EntryType::Folder)
            continue;
        std::string name = (*entry)->name;
        // Called between listing and entering, the moment at which an entry can still be swapped.
        if (step_hook())
            step_hook()(relative / name);
        // Swapped for a link or anything else since it was listed: never entered.
        auto child = folder.open_folder_if_real(name.c_str());
        if (!child || !*child)
            continue;
        // The path grows by one name per level, so a skill at a/b below the root is recorded as
        // "a/b". This level's listing stays open during the call.
        TRY(collect(**child, relative / name, found, shutdown, text));
    }
}

} // namespace

void set_held_skills_step_hook(std::function<void(const fs::path& relative)> hook) {
    step_hook() = std::move(hook);
}

// Nothing means there is no regular description file; a file that is there but cannot be read
// gives a failure inside the optional.
std::optional<Result<CountedText>> read_held_skill_file(const Folder& folder, const fs::path& shown,
                                                        const ShutdownCheck& stop) {
    auto description = description_name(folder);
    if (!description || description->second != Found::File)
        return std::nullopt;
    return read_description(folder, description->first, shown, stop);
}

// Skills come in the order the folders list them, unsorted. On shutdown, those already found are
// dropped with the error.
Result<std::vector<HeldSkill>> held_skills_in(const Folder& root, const ShutdownCheck& shutdown,
                                              HeldText text) {
    std::vector<HeldSkill> found;
    TRY(collect(root, fs::path(), found, shutdown, text));
    return found;
}

// For "a/b" this opens a from the root and then b from a. `next` holds the deeper folder before
// emplace() closes the one it was opened from.
std::optional<Folder> held_folder_at(const Folder& root, const fs::path& relative) {
    std::optional<Folder> current;
    for (const auto& part : relative) {
        const Folder& from = current ? *current : root;
        auto next = from.open_folder_if_real(part.c_str());
        if (!next || !*next)
            return std::nullopt;
        current.emplace(std::move(**next));
    }
    // An empty path names the root itself, as the walk records it when the root has a description.
    // It is opened again because the caller receives a Folder of its own.
    if (!current) {
        auto again = root.open_folder(".");
        if (!again)
            return std::nullopt;
        current.emplace(std::move(*again));
    }
    return current;
}

} // namespace quillora

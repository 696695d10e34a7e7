#include "core/history/storage/repository_creation.hpp"

#include "core/history/storage/git_support.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/uuid.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace quillora {

namespace {

constexpr std::string_view k_aside_prefix = ".quillora-init-";

bool is_aside_name(std::string_view name) {
    if (!name.starts_with(k_aside_prefix))
        return false;
    auto id = name.substr(k_aside_prefix.size());
    auto parsed = parse_uuid(id);
    return parsed && *parsed == id;
}

// The advisory lock of the aside folder `name` while it is still the folder `expected`.
std::optional<FileLock> try_hold_aside(const Folder& project, const std::string& name,
                                       const FileIdentity& expected) {
    auto path = project.handle_path() / name;
    auto held = FileLock::try_acquire(path);
    if (!held || !*held || !(*held)->still_names(path))
        return std::nullopt;
    auto info = project.info(name.c_str());
    if (!info || info->identity() != expected)
        return std::nullopt;
    return std::move(**held);
}

// Whether `name` is one of the files libgit2 makes in a new repository's work folder to learn
// what the file system can do: "_git2_" and 16 hexadecimal digits.
bool is_probe_name(std::string_view name) {
    constexpr std::string_view prefix = "_git2_";
    if (!name.starts_with(prefix) || name.size() != prefix.size() + 16)
        return false;
    return std::all_of(name.begin() + prefix.size(), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Whether the aside holds nothing but a real folder ".git" and libgit2's probe files (a kill
// while the repository is made can leave one).
bool has_aside_shape(const Folder& aside) {
    auto listing = aside.open_folder("."); // listed anew through its own descriptor
    if (!listing)
        return false;
    std::size_t folders = 0;
    for (;;) {
        auto entry = listing->next();
        if (!entry)
            return false;
        if (!*entry)
            return true;
        auto name = (*entry)->name_view();
        // The probe is a file, then a link (to "testing") in its place.
        if (((*entry)->type == EntryType::File || (*entry)->type == EntryType::Link) &&
            is_probe_name(name))
            continue;
        if (++folders > 1 || name != ".git" || (*entry)->type != EntryType::Folder)
            return false;
    }
}

Status write_note(const Folder& git, const std::string& text) {
    auto file =
        TRY(git.open_file(k_gitignore_note, OpenOptions{Access::Write, Creation::CreateNew,
                                                        Links::NoFollow, Blocking::NoWait, 0644}));
    TRY(file.write_all(text));
    return file.close();
}

} // namespace

void remove_abandoned_init_folders(const Folder& project) {
    auto listing = project.open_folder("."); // listed anew through its own descriptor
    if (!listing)
        return;
    std::vector<std::string> names;
    for (;;) {
        auto entry = listing->next();
        if (!entry || !*entry)
            break;
        if ((*entry)->type == EntryType::Folder && is_aside_name((*entry)->name_view()))
            names.emplace_back((*entry)->name_view());
    }
    for (const auto& name : names) {
        auto aside = project.open_folder_if_real(name.c_str());
        if (!aside || !*aside)
            continue;
        auto identity = (*aside)->identity();
        if (!identity)
            continue;
        auto held = try_hold_aside(project, name, *identity);
        if (!held || !has_aside_shape(**aside))
            continue;
        (void)remove_tree_in(project, name, *identity);
    }
}

Result<FileIdentity> create_repository_in_place(const Folder& project,
                                                const std::optional<std::string>& gitignore_note) {
    auto name = std::string(k_aside_prefix) + new_uuid_v4();
    if (!TRY(project.create_folder(name.c_str())))
        return failure(name + ": File exists (os error 17)");
    auto aside = TRY(project.open_folder(name.c_str()));
    auto aside_identity = TRY(aside.identity());
    // Held for the whole creation: a sweep of another step leaves this aside alone.
    auto held = try_hold_aside(project, name, aside_identity);
    if (!held)
        return failure(name + ": removed while the repository was being made");
    // Whatever goes wrong below, the aside goes with it; a kill leaves it to the next sweep.
    struct AsideRemoval {
        const Folder& project;
        const std::string& name;
        FileIdentity identity;
        ~AsideRemoval() { (void)remove_tree_in(project, name, identity); }
    } removal{project, name, aside_identity};

    auto created = TRY(git_make<RepoHandle>([&](git_repository** out) {
        return git_repository_init(out, aside.handle_path().c_str(), 0);
    }));
    created.reset();
    auto git = TRY(aside.open_folder(".git"));
    auto git_identity = TRY(git.identity());
    if (gitignore_note)
        TRY(write_note(git, *gitignore_note));
    TRY(aside.rename(".git", project, ".git", Replace::Never));
    return git_identity;
}

} // namespace quillora

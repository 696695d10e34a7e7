#include "core/proposals/scratch_repository.hpp"

#include "core/backend/shutdown_check.hpp"
#include "core/backend/state_store.hpp"
#include "core/proposals/proposal_store.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/uuid.hpp"

#include <cerrno>
#include <string_view>
#include <vector>

namespace quillora {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_aside_prefix = ".merge-";
constexpr std::string_view k_aside_suffix = ".git";
constexpr const char* k_scratch_name = "merge.git";

bool is_aside_name(std::string_view name) {
    if (!name.starts_with(k_aside_prefix) || !name.ends_with(k_aside_suffix))
        return false;
    auto id = name.substr(k_aside_prefix.size(),
                          name.size() - k_aside_prefix.size() - k_aside_suffix.size());
    auto parsed = parse_uuid(id);
    return parsed && *parsed == id;
}

// The advisory lock of the folder at `path`, while the path still names it; nothing while
// another holds it.
std::optional<FileLock> try_hold(const fs::path& path) {
    auto held = FileLock::try_acquire(path);
    if (!held || !*held || !(*held)->still_names(path))
        return std::nullopt;
    return std::move(**held);
}

// The repository at `folder`: none when nothing is there or what is there is provably no whole
// bare repository (no folder, a creation's lock file, a folder libgit2 takes for no repository or
// cannot parse), which the caller may then remove. A refused read of the system (too many open
// files, an I/O error) proves nothing: what is there may be whole and in another merge's use, so it
// fails with the library's text and the caller leaves it alone.
Result<std::optional<RepoHandle>> open_whole(const fs::path& folder) {
    auto present = TRY(file_info_if_present(folder, Links::NoFollow));
    if (!present || present->type != EntryType::Folder)
        return std::optional<RepoHandle>();
    // Nothing of ours takes these once the repository is in place: they are a creation's, cut.
    for (const char* lock : {"config.lock", "HEAD.lock"})
        if (TRY(file_info_if_present(folder / lock, Links::NoFollow)))
            return std::optional<RepoHandle>();
    git_repository* repository = nullptr;
    int code =
        git_repository_open_ext(&repository, folder.c_str(),
                                GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_BARE, nullptr);
    if (code < 0) {
        const git_error* error = git_error_last();
        if (error && error->klass == GIT_ERROR_OS)
            return failure(git_error_text(code));
        return std::optional<RepoHandle>();
    }
    RepoHandle opened(repository);
    if (!git_repository_is_bare(repository))
        return std::optional<RepoHandle>();
    return std::optional<RepoHandle>(std::move(opened));
}

std::function<void(ScratchStep)>& step_hook() {
    static std::function<void(ScratchStep)> hook;
    return hook;
}

void reached(ScratchStep step) {
    if (auto& hook = step_hook())
        hook(step);
}

// Makes a bare repository aside in `parent` and renames it to `folder`'s name without replacing:
// its lock, held from its making on, when it went into place; nothing when another merge's stood
// there first.
Result<std::optional<FileLock>> make_in_place(const fs::path& parent, const fs::path& folder) {
    auto aside =
        parent / (std::string(k_aside_prefix) + new_uuid_v4() + std::string(k_aside_suffix));
    if (!TRY(create_folder_exclusive(aside)))
        return failure(aside.string() + ": File exists (os error 17)");
    auto held = try_hold(aside);
    if (!held)
        return failure(aside.string() + ": removed while the repository was being made");
    struct AsideRemoval {
        const fs::path& aside;
        ~AsideRemoval() {
            if (entry_exists(aside))
                (void)remove_tree(aside);
        }
    } removal{aside};
    git_repository_init_options options = GIT_REPOSITORY_INIT_OPTIONS_INIT;
    options.flags = GIT_REPOSITORY_INIT_BARE;
    auto made = TRY(git_make<RepoHandle>([&](git_repository** out) {
        return git_repository_init_ext(out, aside.c_str(), &options);
    }));
    made.reset();
    auto moved = rename_no_replace(aside, folder);
    if (moved)
        return held;
    // Another merge of the proposal put one in place meanwhile: that one serves.
    if (!entry_exists(folder))
        return failure(moved.error());
    return std::optional<FileLock>();
}

// The lock of the folder at `folder`, awaited while another merge holds it; nothing when what
// it named was replaced meanwhile (the caller looks again).
Result<std::optional<FileLock>> wait_for_hold(const fs::path& folder,
                                              const WatchReceiver<bool>& stop) {
    // Each try opens the path anew: a folder removed before it (by the merge that held it) is
    // looked for again.
    const std::string gone = os_error_text(ENOENT);
    auto tried = FileLock::try_acquire(folder);
    if (!tried)
        return tried.error() == gone ? Result<std::optional<FileLock>>(std::nullopt)
                                     : failure(tried.error());
    std::optional<FileLock> held = std::move(*tried);
    if (!held) {
        reached(ScratchStep::Waiting);
        auto waited = FileLock::acquire_or_cancel(folder, stop);
        if (!waited)
            return waited.error() == gone ? Result<std::optional<FileLock>>(std::nullopt)
                                          : failure(waited.error());
        if (!*waited)
            return failure(k_shutting_down);
        held.emplace(std::move(**waited));
    }
    if (!held->still_names(folder))
        return std::optional<FileLock>();
    return held;
}

void remove_stale_in(const fs::path& proposal_folder, const std::string& proposal_id,
                     const Backend& backend) {
    std::error_code error;
    std::vector<fs::path> asides;
    for (fs::directory_iterator it(proposal_folder, error), end; !error && it != end;
         it.increment(error))
        if (is_aside_name(it->path().filename().string()))
            asides.push_back(it->path());
    for (const auto& aside : asides) {
        auto info = file_info(aside, Links::NoFollow);
        if (!info || info->type != EntryType::Folder)
            continue;
        if (auto held = try_hold(aside))
            (void)remove_tree(aside);
    }
    auto scratch = proposal_folder / k_scratch_name;
    auto info = file_info(scratch, Links::NoFollow);
    if (!info || info->type != EntryType::Folder)
        return;
    bool orphaned = !entry_exists(proposal_folder / "state.json");
    if (!orphaned) {
        auto record = load_proposal_state(backend, proposal_id);
        if (!record || !is_closed_proposal_state(record->state))
            return;
    }
    // A merge holds it: one that began before the proposal closed still writes into it.
    if (auto held = try_hold(scratch))
        (void)remove_tree(scratch);
}

} // namespace

Result<ScratchRepository> open_scratch_repository(const fs::path& folder,
                                                  const WatchReceiver<bool>& stop) {
    ensure_git_initialized();
    // Each round ends holding the repository, or having changed what stands at its name (made
    // one, removed a broken one, or found it replaced while waiting for it): a few suffice unless
    // other merges keep replacing it.
    constexpr int k_rounds = 16;
    // The lock of a broken repository removed, kept until the new one is held: a merge that
    // waited for the broken one then finds the new one in place, held.
    std::optional<FileLock> removed;
    for (int round = 0; round < k_rounds; ++round) {
        auto present = TRY(file_info_if_present(folder, Links::NoFollow));
        if (!present) {
            TRY(create_folders(folder.parent_path()));
            auto made = TRY(make_in_place(folder.parent_path(), folder));
            if (!made)
                continue; // another merge's went there first: waited for next round
            auto opened = TRY(git_make<RepoHandle>([&](git_repository** out) {
                return git_repository_open_ext(
                    out, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH | GIT_REPOSITORY_OPEN_BARE,
                    nullptr);
            }));
            reached(ScratchStep::Opened);
            return ScratchRepository{std::make_unique<FileLock>(std::move(*made)),
                                     std::move(opened)};
        }
        if (present->type != EntryType::Folder) {
            // No merge makes anything but a folder there. Removed as no folder: a repository that
            // another merge put in its place since the look is never taken with it.
            reached(ScratchStep::RemovingOther);
            if (auto gone = remove_file(folder); !gone) {
                auto now = TRY(file_info_if_present(folder, Links::NoFollow));
                if (now && now->type != EntryType::Folder)
                    return failure(gone.error());
            }
            continue;
        }
        auto held = TRY(wait_for_hold(folder, stop));
        if (!held)
            continue;
        if (auto opened = TRY(open_whole(folder))) {
            reached(ScratchStep::Opened);
            return ScratchRepository{std::make_unique<FileLock>(std::move(*held)),
                                     std::move(*opened)};
        }
        // Half made or broken, and held: no other merge writes into it. Its blobs are written
        // again by the merge that follows.
        reached(ScratchStep::RemovingBroken);
        TRY(remove_tree(folder));
        removed.reset();
        removed.emplace(std::move(*held));
    }
    return failure(folder.string() + ": replaced again and again while it was being opened");
}

void set_scratch_step_hook(std::function<void(ScratchStep)> hook) {
    step_hook() = std::move(hook);
}

void remove_stale_merge_repositories(const Backend& backend, const ShutdownCheck& stop) {
    // The start-up creates nothing: without a proposals folder there is nothing to remove.
    auto data = data_folder(backend);
    if (!data)
        return;
    auto root = *data / "proposals";
    auto folder = Folder::open(root);
    if (!folder)
        return;
    std::vector<std::string> ids;
    for (;;) {
        auto entry = folder->next();
        if (!entry || !*entry)
            break;
        auto name = lossy_utf8((*entry)->name_view());
        if (auto id = parse_uuid(name); (*entry)->type == EntryType::Folder && id && *id == name)
            ids.push_back(std::move(name));
    }
    for (const auto& id : ids) {
        if (stop.raised())
            return;
        remove_stale_in(root / id, id, backend);
    }
}

} // namespace quillora

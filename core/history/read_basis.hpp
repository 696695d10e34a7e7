#pragma once

#include "core/history/head_entries.hpp"
#include "core/history/repository_place.hpp"
#include "core/history/storage/index_entries.hpp"
#include "core/history/tracked_files.hpp"
#include "platform/fs/file.hpp"
#include "platform/result.hpp"
#include "platform/runtime/thread_pool.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quillora {

// What a read of the project judges its files by, made ready on other threads while the walk
// lists and looks up the project's files, since in a large project each part costs about as much
// as the walk: HEAD's files (TrackedFiles) and git's stat cache (the user's index, StatCache).
// HEAD's tree is also read into the operation's temporary index for the recording
// (HeadIndexRead). None of them depends on the moment it is made: HEAD's commit is taken at the
// start and its objects are read through the git folder the step holds, and the user's index is
// read from the file that was the index at the start. Waits for its threads when it goes.
class ReadBasis {
  public:
    ReadBasis() = default;
    ReadBasis(const ReadBasis&) = delete;
    ReadBasis& operator=(const ReadBasis&) = delete;
    ~ReadBasis();

    // Starts every part for the project whose repository path is `prefix`. From here until
    // `take` has answered, the listing of HEAD's files uses `repo`: the caller must not.
    [[nodiscard]] Status start(git_repository* repo, const RepositoryPlace& place,
                               const std::filesystem::path& project, const std::string& prefix,
                               ObservedFiles* observed);

    // Whether `take` would answer without waiting.
    bool ready() const;

    // HEAD's files paired with the stat cache's entries, once both are made (waited for: the
    // wait hook is told of the `held` folders the walk holds meanwhile). Fails as
    // collect_tree_ids does. Once only.
    struct Basis {
        TrackedFiles tracked;
        StatCache cache;
    };
    [[nodiscard]] Result<Basis> take(std::size_t held = 0);

    // Hands the recording's index to `observed` (HeadIndexRead::finish).
    void finish(ObservedFiles& observed) { m_index_read.finish(observed); }

  private:
    std::string m_prefix;
    TreeHandle m_tree; // HEAD's tree, the listing's until it ends
    std::optional<Task<Result<TrackedFiles>>> m_tracked_read;
    std::optional<Task<StatCache>> m_cache_read;
    std::optional<File> m_index_file; // the user's index as it was at the start
    HeadIndexRead m_index_read;
};

// A seam for tests: `hook` runs on the thread that lists HEAD's files, before it lists them (on
// the reading thread when there is none). Null removes it. Set while no read of a project runs.
void set_head_listing_hook(std::function<void()> hook);

// A seam for tests: `hook` runs on the reading thread when the read is about to wait for HEAD's
// files and the stat cache, with the number of folders the walk holds for them. Null removes
// it. Set while no read of a project runs.
void set_basis_wait_hook(std::function<void(std::size_t held)> hook);

} // namespace quillora

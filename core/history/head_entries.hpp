#pragma once

#include "core/history/project_files.hpp"
#include "core/history/repository_place.hpp"
#include "core/history/storage/index_entries.hpp"
#include "platform/result.hpp"
#include "platform/runtime/thread_pool.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace quillora {

// One of HEAD's document files in the project.
struct HeadFile {
    std::string_view path; // project-relative, held by the HeadFiles it came from
    git_oid id;
    std::uint32_t mode;
};

// HEAD's document files in the project in path order, as collect_tree_ids gives them. Their
// paths lie in one block of their own rather than in an allocation each: a large project has a
// hundred thousand, and the read of the project looks them up in the order the disk lists them.
class HeadFiles {
  public:
    HeadFiles() = default;
    // Moved only: a copy's views would name the block of the original.
    HeadFiles(HeadFiles&&) = default;
    HeadFiles& operator=(HeadFiles&&) = default;
    HeadFiles(const HeadFiles&) = delete;
    HeadFiles& operator=(const HeadFiles&) = delete;

    const std::vector<HeadFile>& files() const { return m_files; }
    // The project-relative paths of HEAD's submodules (gitlinks), in path order: each is kept as
    // HEAD holds it, and nothing at or below it is a document file.
    const std::vector<std::string>& gitlinks() const { return m_gitlinks; }

  private:
    friend Result<HeadFiles> head_files_of(const std::string&, git_tree*);
    std::vector<char> m_paths;
    std::vector<HeadFile> m_files;
    std::vector<std::string> m_gitlinks;
};

// The files of `tree` (none: no files) below the repository path `prefix`, as collect_tree_ids
// takes them: submodules apart (HeadFiles::gitlinks), names taken byte for byte, a name this
// platform cannot give a file left out. A link is a tracked file of mode 120000 here: the read
// refuses it while a link stands on disk, and records the file that replaced it (a HEAD an
// earlier build wrote with a link goes on once the link is gone).
[[nodiscard]] Result<HeadFiles> head_files_of(const std::string& prefix, git_tree* tree);

// HEAD's tree read into an operation's temporary index on a thread of its own, while the project
// is read: the recording starts from that index, and reading a large tree into one costs about as
// much as the rest of the read. The thread opens a repository of its own (libgit2's repository
// is one thread's) and checks it against the step's place first. Waited for when it goes.
class HeadIndexRead {
  public:
    HeadIndexRead() = default;
    HeadIndexRead(const HeadIndexRead&) = delete;
    HeadIndexRead& operator=(const HeadIndexRead&) = delete;
    ~HeadIndexRead();

    // Starts the read of `head`'s tree (none: an empty index) into the index at `path`; without
    // a thread to run on, reads it here.
    void start(const std::filesystem::path& project, const RepositoryPlace& place, std::string path,
               std::optional<git_oid> head);

    // Waits for the read and hands the index to `observed` (ObservedFiles::head_index), with
    // its path and commit. A read that failed hands nothing: the recording then reads the tree
    // itself and meets the failure there.
    void finish(ObservedFiles& observed);

  private:
    std::optional<Task<Result<IndexHandle>>> m_task;
    std::optional<Result<IndexHandle>> m_done; // read here, without a thread
    std::string m_path;
    std::optional<git_oid> m_head;
};

} // namespace quillora

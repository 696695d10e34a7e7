#pragma once

#include "core/history/head_entries.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// HEAD's document files for a read of the project, each with its entry in the user's index once
// paired, looked up by path as the walk lists the project's files.
class TrackedFiles {
  public:
    struct File {
        std::string_view path;
        const HeadFile* head;
        const git_index_entry* indexed = nullptr; // stage 0, once paired
        bool visited = false;                     // listed by the walk
    };

    explicit TrackedFiles(HeadFiles head);
    TrackedFiles(TrackedFiles&&) = default;
    TrackedFiles& operator=(TrackedFiles&&) = default;
    TrackedFiles(const TrackedFiles&) = delete;
    TrackedFiles& operator=(const TrackedFiles&) = delete;

    // The file at the project-relative `path`, or null. Changes nothing: safe on several threads
    // at once.
    File* find(std::string_view path);
    std::vector<File>& files() { return m_files; }

    // Whether a file lies below the folder `folder` (a project-relative path).
    bool has_files_below(std::string_view folder) const;
    // Whether `path` is one of HEAD's submodules or lies below one.
    bool at_or_below_gitlink(std::string_view path) const;

    // Pairs each file with its stage-0 entry of `index` (null: none) in one walk side by side:
    // both are sorted by path, and the project's entries of the index are those below `prefix`
    // (a repository path; empty: the repository's root), in the same order.
    void pair_index_entries(git_index* index, const std::string& prefix);

  private:
    HeadFiles m_head;
    std::vector<File> m_files;
    // An open-addressed table of m_files by path: each slot holds the top half of the path's
    // hash and one more than the file's place (zero: empty). One block, looked up with one probe
    // most often, and freed at once.
    std::vector<std::uint64_t> m_slots;
};

} // namespace quillora

#pragma once

#include "platform/result.hpp"

#include <git2.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quillora {

// Where a tree written by TreeEdits::write_tree was built from.
enum class TreeSource {
    BaseAndEdits, // the base commit's tree with the edits applied to it
    Index,        // the whole index
};

struct WrittenTree {
    git_oid id;
    TreeSource source;
};

// The edits a recording makes to an index that holds a commit's tree (git_index_read_tree, every
// cached tree valid), and the tree of the index they leave. Writing that tree from the index
// (git_index_write_tree_to) drops every cached tree and reads the whole new tree back to cache it
// again, which at 100,000 files costs more than the rest of the recording's writes. write_tree
// applies the edits to the commit's tree instead: it reads each tree along the edited paths once,
// as the object's raw bytes, puts the edited entries in their place and writes the result, so
// that a folder of thousands of files costs a copy of its bytes rather than an entry object per
// file. The index then keeps the cached trees of the folders no edit reached (the new tree shares
// them); those along the edited paths stay unknown, as the edits left them, and git computes them
// again when it needs them. Not thread-safe: it works on one index and one repository of the
// calling thread.
class TreeEdits {
  public:
    // `index` must outlive this object; it holds a commit's tree, or nothing for a first commit.
    explicit TreeEdits(git_index* index) : m_index(index) {}

    // Sets `entry` in the index as git's add sets it (an entry at its path is replaced, and the
    // entries it collides with, a file at a folder of its path or every entry below its own path,
    // are removed) and notes the edit. Fails with the git error text; the index may then hold the
    // entry.
    [[nodiscard]] Status add(const git_index_entry& entry);
    // Removes the entry at `path` (stage 0) from the index and notes the edit. Fails with the git
    // error text, for one the index does not hold too.
    [[nodiscard]] Status remove(const char* path);

    // Writes into `repo` the tree of the index as edited and answers it. With `base`, the commit
    // whose tree the index held before the edits, the tree is built from that tree plus the edits
    // when that gives, byte for byte, the tree the index gives; otherwise (no base, edits that the
    // index resolves against each other, a path that changes between file and folder, trees of
    // the base along the edited paths that the index would write otherwise or refuse, names
    // libgit2 refuses) it is written from the index as git_index_write_tree_to writes it, with its
    // failures. A failed attempt from the base may leave trees in the repository that nothing
    // names. Fails with the git error text.
    [[nodiscard]] Result<WrittenTree> write_tree(git_repository* repo, git_commit* base);

  private:
    struct Edit {
        std::string path;
        bool removes = false;
        git_oid id{};           // a set entry's blob
        std::uint32_t mode = 0; // a set entry's mode, as the index holds it
    };
    [[nodiscard]] bool build_from_base(git_repository* repo, git_commit* base, git_oid& id) const;

    git_index* m_index;
    std::vector<Edit> m_edits;
    // Yes when an add removed other entries of the index: the tree is then the index's.
    bool m_collided = false;
};

} // namespace quillora

#pragma once

#include <git2.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// One entry of a tree object as git stores it: "<mode in octal> <name>", a NUL, then the 20 bytes
// of the id. The name and the id point into the object's bytes, which must outlive the entry.
struct RawTreeEntry {
    std::size_t offset = 0; // where the entry begins in the object
    std::uint32_t mode = 0;
    std::string_view name;
    const unsigned char* id = nullptr; // GIT_OID_RAWSZ bytes
};

// Yes for the modes a tree written by libgit2 holds: a folder, a file, an executable, a link or
// a submodule's commit. The index writes no tree with any other.
bool is_written_mode(std::uint32_t mode);

// Git's order of the entries of a tree, as libgit2 sorts them when it writes one: by name, bytes
// compared unsigned, a folder's name taken as ending in "/" (so "a.tex" < "a" folder < "a0").
// Negative, zero or positive as the first sorts before, with or after the second.
int tree_order(std::string_view first, bool first_is_folder, std::string_view second,
               bool second_is_folder);

inline int tree_order(const RawTreeEntry& first, const RawTreeEntry& second) {
    return tree_order(first.name, first.mode == GIT_FILEMODE_TREE, second.name,
                      second.mode == GIT_FILEMODE_TREE);
}

// Reads the entries of the tree object `bytes` into `entries` and answers yes when the object is
// written byte for byte as libgit2 writes a tree from the entries it reads: each mode one of
// is_written_mode's in the digits libgit2 prints ("40000", never "040000"), names not empty, at
// most 65,535 bytes and without "/", ids not all zero, the entries in strictly ascending
// tree_order and no name both a file's and a folder's. The bytes come from a repository and are
// checked as input: anything else, an object that ends inside an entry included, answers no, and
// `entries` is then unspecified. Names are not checked against libgit2's rules for entry names:
// those depend on the repository.
[[nodiscard]] bool read_canonical_tree(std::string_view bytes, std::vector<RawTreeEntry>& entries);

// Appends the bytes of an entry as libgit2 writes it; `mode` must be one of is_written_mode's.
void append_tree_entry(std::string& bytes, std::uint32_t mode, std::string_view name,
                       const git_oid& id);

} // namespace quillora

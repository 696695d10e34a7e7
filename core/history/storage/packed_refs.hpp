#pragma once

#include "core/history/storage/git_support.hpp"

#include <string>
#include <string_view>

namespace quillora {

// The text libgit2 writes into "packed-refs.lock" when it drops `name` (a full reference name)
// from the packed references `text` (the packed-refs file as it is now): its own header, then each
// other reference in name order ("<id> <name>" and, for a tag object under refs/tags/, "^<target>"
// as read, or as libgit2 finds it when the file notes no peeled ids), as libgit2 1.x writes them.
// A deletion's lock file holding anything else (a live git's rewrite) is never taken for ours.
std::string packed_refs_without(git_repository* repo, std::string_view text, std::string_view name);

} // namespace quillora

/*
 * Rebuilds the text of a packed references file with one reference left out. One pass over the old
 * text gathers the header's words, the references and their peeled ids; the rest marks what cannot
 * be peeled, drops the name, sorts and writes. The repository is asked only about tags whose
 * peeling the old text leaves open.
 */
#include "core/history/storage/packed_refs.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace quillora {

namespace {

constexpr std::string_view k_header = "# pack-refs with: peeled fully-peeled sorted ";
constexpr std::string_view k_tags = "refs/tags/";

struct PackedRef {
    std::string id;
    std::string name;
    std::optional<std::string> peel;
    // Set when the header's words already settle that a missing "^" line means there is nothing to
    // peel, which spares the lookup.
    bool cannot_peel = false;
};

// The id a tag object `id` names, as libgit2 peels a packed tag: one level, tag objects only.
std::optional<std::string> tag_target(git_repository* repo, const std::string& id) {
    git_oid oid;
    if (git_oid_fromstr(&oid, id.c_str()) != 0)
        return std::nullopt;
    git_object* object = nullptr;
    if (git_object_lookup(&object, repo, &oid, GIT_OBJECT_ANY) != 0)
        return std::nullopt;
    ObjectHandle owned(object);
    if (git_object_type(object) != GIT_OBJECT_TAG)
        return std::nullopt;
    return oid_hex(*git_tag_target_id(reinterpret_cast<git_tag*>(object)));
}

} // namespace

std::string packed_refs_without(git_repository* repo, std::string_view text,
                                std::string_view name) {
    // What the file's header says was peeled: without a word, libgit2 peels each tag itself.
    bool peeled = false;
    bool fully_peeled = false;
    std::vector<PackedRef> refs;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? end : end - start);
        start = end == std::string_view::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.starts_with('#')) {
            // The leading space matters: " peeled" does not match inside " fully-peeled", where a
            // hyphen stands before the word.
            peeled = peeled || line.find(" peeled") != std::string_view::npos;
            fully_peeled = fully_peeled || line.find(" fully-peeled") != std::string_view::npos;
            continue;
        }
        // A "^" line belongs to the reference read just before it; one that comes before any
        // reference is dropped.
        if (line.starts_with('^')) {
            if (!refs.empty())
                refs.back().peel = std::string(line.substr(1));
            continue;
        }
        auto space = line.find(' ');
        if (space == std::string_view::npos)
            continue;
        refs.push_back({std::string(line.substr(0, space)), std::string(line.substr(space + 1)),
                        std::nullopt, false});
    }
    for (auto& ref : refs)
        if (!ref.peel && (fully_peeled || (peeled && ref.name.starts_with(k_tags))))
            ref.cannot_peel = true;
    // Dropped only after the whole text is read, so its "^" line goes with it instead of landing
    // on the reference before.
    std::erase_if(refs, [&](const PackedRef& ref) { return ref.name == name; });
    std::stable_sort(refs.begin(), refs.end(),
                     [](const PackedRef& a, const PackedRef& b) { return a.name < b.name; });
    std::string written = std::string(k_header) + "\n";
    for (auto& ref : refs) {
        // A failed lookup, or an id that names no tag object, leaves `peel` empty and the
        // reference is written without a "^" line.
        if (!ref.peel && !ref.cannot_peel && ref.name.starts_with(k_tags))
            ref.peel = tag_target(repo, ref.id);
        written += ref.id + " " + ref.name + "\n";
        if (ref.peel)
            written += "^" + *ref.peel + "\n";
    }
    return written;
}

} // namespace quillora

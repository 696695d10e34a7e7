/*
 * Counts, for the whole process, how many live registrations each folder has. register_path_use
 * raises the count and hands out a PathUse, whose destructor lowers it again. An entry is erased
 * when its count reaches zero, so path_in_use only has to ask whether the key exists.
 */
#include "core/visual/path_use.hpp"

#include "platform/runtime/poison_mutex.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quillora {

namespace {

using PathKey = std::vector<std::string>;
using UseCounts = std::map<PathKey, std::uint64_t>;

// A leading separator becomes a component of its own, which keeps "/a/b" (three components) apart
// from "a/b" (two), while "/a//b/" gives the same key as "/a/b". "." and ".." stay ordinary
// components; nothing is resolved against the disk.
PathKey key_of(const std::filesystem::path& path) {
    PathKey key;
    const auto& text = path.native();
    if (!text.empty() && (text.front() == '/' || text.front() == '\\'))
        key.emplace_back("/");
    std::string piece;
    for (char c : text) {
        if (c == '/' || c == '\\') {
            if (!piece.empty())
                key.push_back(std::move(piece));
            piece.clear();
            continue;
        }
        piece.push_back(c);
    }
    if (!piece.empty())
        key.push_back(std::move(piece));
    return key;
}

PoisonMutex<UseCounts>& registry() {
    static auto* counts = new PoisonMutex<UseCounts>();
    return *counts;
}

} // namespace

// The source is marked as no longer live, so that its destructor does not lower the count a second
// time.
PathUse::PathUse(PathUse&& other) noexcept
    : m_path(std::move(other.m_path)), m_live(std::exchange(other.m_live, false)) {}

PathUse::~PathUse() {
    if (!m_live)
        return;
    auto counts = registry().lock();
    if (!counts)
        return; // a poisoned registry keeps its counts
    auto entry = (*counts)->find(key_of(m_path));
    if (entry == (*counts)->end())
        return;
    if (--entry->second == 0)
        (*counts)->erase(entry);
}

Result<PathUse> register_path_use(std::filesystem::path path) {
    auto counts = TRY(registry().lock());
    ++(*counts)[key_of(path)];
    return PathUse(std::move(path));
}

Result<bool> path_in_use(const std::filesystem::path& path) {
    auto counts = TRY(registry().lock());
    return counts->contains(key_of(path));
}

} // namespace quillora

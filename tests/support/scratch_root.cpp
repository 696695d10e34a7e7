// Where the tests put the projects that must lie outside the temporary folders and outside any
// git work tree.
#include "tests/support/git_work_tree.hpp"
#include "tests/support/test_support.hpp"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace quillora::testing {

namespace {

namespace fs = std::filesystem;

// Purely lexical: against /tmp, "/tmp/a" gives "a" and lies inside, "/var" gives "../var" and does
// not. The folder itself gives "." and counts as inside. An empty result means no relative path
// exists, as between an absolute and a relative one.
bool scratch_lies_in(const fs::path& path, const fs::path& folder) {
    auto relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

// Follows links on the part that exists and keeps the rest, so a folder not made yet can be
// judged. On an error the path is only normalized.
fs::path scratch_resolved(const fs::path& path) {
    std::error_code error;
    auto resolved = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : resolved;
}

// The temporary folder that `path` lies in: /tmp, /var/tmp or TMPDIR; none when it lies in none.
std::optional<fs::path> scratch_temporary_around(const fs::path& path) {
    std::vector<fs::path> temporary = {"/tmp", "/var/tmp"};
    if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir && *tmpdir)
        temporary.emplace_back(tmpdir);
    const auto resolved = scratch_resolved(path);
    // Each folder is tried as written and resolved, because it may itself be a link while `path`
    // is already resolved. The spelling as written is returned, for the message.
    for (const auto& folder : temporary)
        if (scratch_lies_in(resolved, folder) ||
            scratch_lies_in(resolved, scratch_resolved(folder)))
            return folder;
    return std::nullopt;
}

// A folder name for the build whose scratch folder would be `beside_build`: its path made one
// name, readable, ended by a hash of the whole path so that two builds never share one.
std::string scratch_name_for(const fs::path& beside_build) {
    const std::string path = beside_build.lexically_normal().string();
    // This is 64-bit FNV-1a over the whole path, before characters are replaced: "/a/b" and "/a-b"
    // both read "a-b", and the hash tells them apart.
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : path)
        hash = (hash ^ c) * 1099511628211ull;
    std::string name;
    for (char c : path) {
        // Other characters become one dash per run, and none at the start: "/home/u/my build"
        // turns into "home-u-my-build". The cast is needed because isalnum is undefined for
        // negative char values.
        bool plain =
            std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
        if (plain)
            name.push_back(c);
        else if (!name.empty() && name.back() != '-')
            name.push_back('-');
    }
    constexpr std::size_t k_kept = 100;
    // The end is kept, where builds of one repository differ. With a dash and 16 hex digits the
    // name has at most 117 bytes, within the usual 255-byte limit for a file name.
    if (name.size() > k_kept)
        name.erase(0, name.size() - k_kept);
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(hash));
    if (!name.empty() && name.back() != '-')
        name.push_back('-');
    return name + suffix;
}

// Why a scratch folder at `folder` will not do; none when it will.
std::optional<std::string> scratch_unfit(const fs::path& folder) {
    // The temporary folder is checked first, so a place that fails both tests is reported as
    // temporary.
    if (auto temporary = scratch_temporary_around(folder))
        return folder.string() + " lies in the temporary folder " + temporary->string() +
               ", which an agent's sandbox leaves writable";
    if (auto tree = enclosing_git_work_tree(folder))
        return folder.string() + " lies inside the git work tree " + tree->string() +
               ", whose repository a test project there would find and write to";
    return std::nullopt;
}

// A relative XDG_CACHE_HOME is ignored, so the working directory does not decide where the cache
// lies.
fs::path user_cache_home() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/')
        return cache;
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/root") / ".cache";
}

} // namespace

// Prefers the folder beside the build and falls back to one under the cache; only when both are
// unfit does it fail, giving both reasons. It creates nothing, so the caller makes the folder.
std::expected<std::filesystem::path, std::string>
scratch_root_for(const std::filesystem::path& beside_build,
                 const std::filesystem::path& cache_home) {
    const auto build_side = scratch_resolved(beside_build);
    auto build_unfit = scratch_unfit(build_side);
    if (!build_unfit)
        return build_side;
    // Named from the resolved path, so a build reached through a link gets the same folder as one
    // reached directly.
    const auto cached =
        scratch_resolved(cache_home / "quillora" / "test-scratch" / scratch_name_for(build_side));
    auto cache_unfit = scratch_unfit(cached);
    if (!cache_unfit)
        return cached;
    return std::unexpected("no place for the tests' scratch folder: " + *build_unfit + ", and " +
                           *cache_unfit +
                           "; set XDG_CACHE_HOME to a folder outside any git work tree and any "
                           "temporary folder");
}

// Only the work tree test applies here, since this folder is meant to be temporary. The path is
// returned as the system gives it, with links unresolved.
std::filesystem::path temporary_root() {
    auto temporary = fs::temp_directory_path();
    if (auto tree = enclosing_git_work_tree(temporary))
        throw std::runtime_error("the temporary folder " + temporary.string() +
                                 " lies inside the git work tree " + tree->string() +
                                 ", whose repository a test project there would find and write "
                                 "to; set TMPDIR to a folder outside any git work tree");
    return temporary;
}

std::filesystem::path scratch_root() {
    // Computed anew on each call, so a change to the environment variables takes effect at the
    // next one.
    auto root = scratch_root_for(QUILLORA_TEST_SCRATCH, user_cache_home());
    if (!root)
        throw std::runtime_error(root.error());
    return *root;
}

} // namespace quillora::testing

// The tree a recording writes is the one its index gives, whether it is built from HEAD's tree
// plus the edits or written from the index. libgit2's index write and the git command line are
// the oracles.
#include "core/history/history_repository.hpp"
#include "core/history/snapshots.hpp"
#include "core/history/storage/index_entries.hpp"
#include "core/history/storage/raw_tree.hpp"
#include "core/history/storage/tree_edits.hpp"
#include "core/projects/tree_scan.hpp"
#include "tests/core/history/git_oracle.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::write_bytes;

// Checks trees from three sides. The first test writes a HEAD tree object by object, commits it
// and opens two indexes of that commit: one takes the changes through libgit2's calls and gives
// the expected tree id, the other takes them through TreeEdits, whose write_tree must give the
// same id or refuse as well. The second test reads raw tree bytes and appends the entries again,
// expecting the same bytes back. The third changes a project on disk, records a snapshot and has
// the git command line compare HEAD, index and disk.
constexpr std::uint32_t k_folder = 040000, k_file = 0100644, k_executable = 0100755,
                        k_link = 0120000;

// An entry of a tree written as it is given, even where git would not write it: a folder entry
// (k_folder) stands for an empty folder, a null content for an id of zeros.
struct Stored {
    // Slash-separated, from the repository's root. The folders on the way are created from the
    // path, so only an empty folder needs an entry of its own.
    const char* path;
    std::uint32_t mode;
    // For a link this is the target's path, as in {"ln", k_link, "main.tex"}. A folder entry
    // ignores it.
    const char* content = "text\n";
};

// A change made to the index: the entry at `path` set to a blob of `content`, or removed (null).
struct Change {
    const char* path;
    const char* content;
    std::uint32_t mode = k_file;
};

// Writes the tree of `entries` object by object, without libgit2's checks.
git_oid write_raw_tree(git_repository* repo, const std::vector<Stored>& entries) {
    // The paths are first gathered into nested folders and written afterwards, since a folder's
    // entry in its parent needs the id its own tree gets when written. The checks here are EXPECT_
    // ones because the function returns a value, and gtest's ASSERT_ macros need a void function.
    struct Folder {
        std::map<std::string, Folder> folders;
        std::vector<std::pair<std::string, std::pair<std::uint32_t, git_oid>>> files;
    };
    Folder root;
    for (const Stored& entry : entries) {
        Folder* folder = &root;
        std::string_view rest = entry.path;
        // Takes one folder off the front of the path per round: "n/m/k/last.tex" steps into n, m
        // and k and leaves "last.tex" in `rest`. A path without a slash stays in the root.
        for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
            // operator[] creates the folder at its first mention and finds it again later, so
            // "a/x.tex" and "a/y.tex" end up in one folder.
            folder = &folder->folders[std::string(rest.substr(0, slash))];
            rest.remove_prefix(slash + 1);
        }
        if (entry.mode == k_folder) {
            // The lookup alone inserts the folder. If no other path fills it, it is written as a
            // tree of zero bytes.
            folder->folders[std::string(rest)];
            continue;
        }
        // Cleared first because a null content skips the blob's creation, and the entry must then
        // carry an id of zeros and not stray bytes.
        git_oid blob{};
        if (entry.content) {
            EXPECT_EQ(git_blob_create_from_buffer(&blob, repo, entry.content,
                                                  std::string_view(entry.content).size()),
                      0);
        }
        folder->files.push_back({std::string(rest), {entry.mode, blob}});
    }
    git_odb* odb = nullptr;
    EXPECT_EQ(git_repository_odb(&odb, repo), 0);
    // A lambda cannot name itself, so it is handed itself as `self` in order to recurse into the
    // folders inside.
    auto write = [&](auto& self, const Folder& folder) -> git_oid {
        // Git's order: by name, a folder's name taken as ending in "/".
        std::map<std::string, std::string> sorted;
        auto add = [&](const std::string& name, std::uint32_t mode, const git_oid& id) {
            // The slash is only in the sort key, not in the name written. '-' and '.' come before
            // '/' and '0' after it, so a folder "a" lands behind "a-b" and "a.tex" but before
            // "a0", while a file "a" precedes all three.
            auto key = mode == k_folder ? name + "/" : name;
            // The mode is printed in octal without a leading zero, so 040000 becomes "40000", as
            // tree objects spell it. The NUL is added as a single char because a string literal
            // would end at it, and the id follows as raw bytes, not as hex.
            sorted[key] = fmt::format("{:o} {}", mode, name) + '\0' +
                          std::string(reinterpret_cast<const char*>(id.id), GIT_OID_RAWSZ);
        };
        // The inner tree is written before `add` is called, so its id is known when this folder's
        // entry is formed.
        for (const auto& [name, inner] : folder.folders)
            add(name, k_folder, self(self, inner));
        for (const auto& [name, file] : folder.files)
            add(name, file.first, file.second);
        std::string bytes;
        for (const auto& [key, entry] : sorted)
            bytes += entry;
        git_oid id;
        // The size is passed explicitly, as the bytes contain a NUL after each name and can
        // contain more within the ids.
        EXPECT_EQ(git_odb_write(&id, odb, bytes.data(), bytes.size(), GIT_OBJECT_TREE), 0);
        return id;
    };
    auto id = write(write, root);
    git_odb_free(odb);
    return id;
}

// Applies `changes` to `index` by `add` and `remove` (libgit2's own calls, or TreeEdits').
template <class Add, class Remove>
void apply(git_repository* repo, const std::vector<Change>& changes, Add add, Remove remove) {
    // Changes go in one by one in the order given, which matters where a file is removed before a
    // folder takes its name. A failed ASSERT_ leaves only this function, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    for (const Change& change : changes) {
        if (!change.content) {
            ASSERT_TRUE(remove(change.path)) << change.path;
            continue;
        }
        // Fields not set below, such as times and file size, stay zero: the entry describes a
        // blob, not a file on disk.
        git_index_entry entry{};
        ASSERT_EQ(git_blob_create_from_buffer(&entry.id, repo, change.content,
                                              std::string_view(change.content).size()),
                  0);
        entry.mode = change.mode;
        entry.path = change.path;
        ASSERT_TRUE(add(entry)) << change.path;
    }
}

TEST(TreeEdits, TheTreeIsTheOneTheIndexWrites) {
    struct Case {
        const char* name;
        std::vector<Stored> head;
        std::vector<Change> changes;
        // What write_tree must report as the way it built the tree, so that a right tree reached
        // by the wrong way still fails the case.
        std::optional<TreeSource> source; // none: both refuse
    };
    // In these cases the index is used when a path is edited twice, when a file and a folder trade
    // a name, or when an edited folder holds an empty folder or an old mode. The same oddities in
    // folders no edit reaches leave the tree built from HEAD's. An id of zeros or a refused name
    // in an edited folder makes both sides fail.
    const Case cases[] = {
        {"files changed and added, a new folder among them",
         {{"a/x.tex", k_file}, {"a/y.tex", k_file}, {"b/z.tex", k_file}, {"top.tex", k_file}},
         {{"a/x.tex", "changed\n"}, {"c/d/new.tex", "new\n"}, {"top.tex", "top\n"}},
         TreeSource::BaseAndEdits},
        {"a folder emptied by removals",
         {{"a/x.tex", k_file}, {"a/y.tex", k_file}, {"b/z.tex", k_file}},
         {{"a/x.tex", nullptr}, {"a/y.tex", nullptr}},
         TreeSource::BaseAndEdits},
        {"the last file of nested folders removed",
         {{"n/m/k/last.tex", k_file}, {"n/kept.tex", k_file}, {"o/p/last.tex", k_file}},
         {{"n/m/k/last.tex", nullptr}, {"o/p/last.tex", nullptr}},
         TreeSource::BaseAndEdits},
        {"the first and the last entry of a folder changed, entries put before and after them",
         {{"a/b.tex", k_file}, {"a/m.tex", k_file}, {"a/y.tex", k_file}},
         {{"a/a.tex", "new\n"}, {"a/b.tex", "b\n"}, {"a/y.tex", "y\n"}, {"a/z.tex", "new\n"}},
         TreeSource::BaseAndEdits},
        {"the first and the last entry of a folder removed",
         {{"a/b.tex", k_file}, {"a/m.tex", k_file}, {"a/y.tex", k_file}},
         {{"a/b.tex", nullptr}, {"a/y.tex", nullptr}},
         TreeSource::BaseAndEdits},
        // Git's order puts a folder "a" after "a-b" and "a.tex", a file "a" before them.
        {"names that sort otherwise as a file and as a folder",
         {{"s/a.tex", k_file},
          {"s/a-b", k_file},
          {"s/a/x.tex", k_file},
          {"s/a0", k_file},
          {"t/a.tex", k_file},
          {"t/a-b", k_file},
          {"t/a0", k_file},
          {"u/a.tex", k_file},
          {"u/a-b", k_file},
          {"u/a0/x.tex", k_file}},
         {{"s/a/y.tex", "y\n"},
          {"s/a.tex", "a\n"},
          {"s/a-b", nullptr},
          {"s/a+.tex", "new\n"},
          {"t/a/new.tex", "new\n"},
          {"u/a", "new\n"},
          {"u/a0/x.tex", "x\n"}},
         TreeSource::BaseAndEdits},
        {"a file put into an empty folder",
         {{"hollow", k_folder}, {"top.tex", k_file}},
         {{"hollow/x.tex", "x\n"}},
         TreeSource::BaseAndEdits},
        {"the only file removed",
         {{"only.tex", k_file}},
         {{"only.tex", nullptr}},
         TreeSource::BaseAndEdits},
        {"one path edited twice",
         {{"a/x.tex", k_file}},
         {{"a/x.tex", "one\n"}, {"a/x.tex", "two\n"}},
         TreeSource::Index},
        {"an executable and a link",
         {{"run.sh", k_executable}, {"ln", k_link, "main.tex"}, {"main.tex", k_file}},
         {{"run.sh", "changed\n", k_executable}, {"ln", "other.tex", k_link}, {"new", "t", k_link}},
         TreeSource::BaseAndEdits},
        {"below the repository's root",
         {{"paper/main.tex", k_file}, {"paper/sec/a.tex", k_file}, {"notes.txt", k_file}},
         {{"paper/main.tex", nullptr}, {"paper/sec/a.tex", "a\n"}, {"paper/sec/b/c.tex", "c\n"}},
         TreeSource::BaseAndEdits},
        {"a file removed, then a folder at its name",
         {{"f", k_file}, {"g.tex", k_file}},
         {{"f", nullptr}, {"f/inner.tex", "inner\n"}},
         TreeSource::Index},
        {"a file put below a file",
         {{"f", k_file}},
         {{"f/inner.tex", "inner\n"}},
         TreeSource::Index},
        {"a folder's files removed, then a file at its name",
         {{"d/x.tex", k_file}, {"d/y.tex", k_file}},
         {{"d/x.tex", nullptr}, {"d/y.tex", nullptr}, {"d", "file\n"}},
         TreeSource::Index},
        {"a file put where a folder is",
         {{"d/x.tex", k_file}, {"d/e/y.tex", k_file}, {"z.tex", k_file}},
         {{"d", "file\n"}},
         TreeSource::Index},
        {"an empty folder beside an edited file",
         {{"top.tex", k_file}, {"hollow", k_folder}},
         {{"top.tex", "changed\n"}},
         TreeSource::Index},
        {"a folder holding only an empty folder, in an edited folder",
         {{"a/x.tex", k_file}, {"a/b/hollow", k_folder}},
         {{"a/x.tex", "changed\n"}},
         TreeSource::Index},
        {"an empty folder and an old mode in folders no edit reaches",
         {{"a/x.tex", k_file}, {"b/hollow", k_folder}, {"b/y.tex", k_file}, {"c/old.tex", 0100664}},
         {{"a/x.tex", "changed\n"}},
         TreeSource::BaseAndEdits},
        {"names libgit2 checks itself, beside the edits and among them",
         {{"a/Kapitel-\xc3\xa4.tex", k_file}, {"a/x~1.tex", k_file}, {"a/.gitignore", k_file}},
         {{"a/x.tex", "new\n"}, {"a/y~2.tex", "new\n"}, {"a/Neu-\xc3\xbc/z.tex", "new\n"}},
         TreeSource::BaseAndEdits},
        {"an old mode in an edited folder, read as git reads it",
         {{"a/old.tex", 0100664}},
         {{"a/x.tex", "new\n"}},
         TreeSource::Index},
        {"an id of zeros in an edited folder",
         {{"a/zero.tex", k_file, nullptr}},
         {{"a/x.tex", "new\n"}},
         {}},
        {"a name the repository's settings refuse, in an edited folder",
         {{"a/.g\xe2\x80\x8cit", k_file}},
         {{"a/x.tex", "new\n"}},
         {}},
    };
    // Each case gets a repository of its own, so no index or HEAD carries over from the one
    // before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        auto root = dir.path() / "repo";
        ASSERT_NO_FATAL_FAILURE(testing::git_init(root));
        // The index takes HEAD's names with the checks of every repository; writing a tree
        // checks them with this one's settings too.
        ASSERT_EQ(git(root, {"config", "core.protectHFS", "true"}).exit_code, 0);
        auto repo = open_history_repo(root);
        ASSERT_TRUE(repo) << repo.error();
        git_oid tree_id = write_raw_tree(repo->get(), c.head);
        git_tree* tree = nullptr;
        ASSERT_EQ(git_tree_lookup(&tree, repo->get(), &tree_id), 0);
        git_signature* who = nullptr;
        ASSERT_EQ(git_signature_now(&who, "User", "user@example.com"), 0);
        git_oid commit_id;
        // The commit has no parent. libgit2 lets it become HEAD only because the branch has no
        // commit yet; otherwise the first parent would have to be the branch's tip.
        ASSERT_EQ(git_commit_create(&commit_id, repo->get(), "HEAD", who, who, nullptr, "head",
                                    tree, 0, nullptr),
                  0);
        git_signature_free(who);
        git_tree_free(tree);
        git_commit* raw_head = nullptr;
        ASSERT_EQ(git_commit_lookup(&raw_head, repo->get(), &commit_id), 0);
        CommitHandle head(raw_head);

        // As before: the index's own tree, from an index of HEAD given the same changes.
        auto theirs = open_index_of_commit((dir.path() / "theirs").string(), head.get());
        ASSERT_TRUE(theirs) << theirs.error();
        // Both libgit2 calls return 0 for success, which the lambdas turn into the bool `apply`
        // expects. Stage 0 is the ordinary entry of a path, the one without a merge conflict.
        ASSERT_NO_FATAL_FAILURE(apply(
            repo->get(), c.changes,
            [&](const git_index_entry& entry) { return git_index_add(theirs->get(), &entry) == 0; },
            [&](const char* path) { return git_index_remove(theirs->get(), path, 0) == 0; }));
        git_oid expected;
        // Kept as a flag and not asserted, since the last two cases expect a refusal. `expected`
        // has a meaning only when it is true.
        bool index_writes = git_index_write_tree_to(&expected, theirs->get(), repo->get()) == 0;

        // This index lies at the repository's own path, where the git command at the end looks for
        // it. The other one lies outside the repository, so the two cannot overwrite each other.
        auto ours = open_index_of_commit((root / ".git" / "index").string(), head.get());
        ASSERT_TRUE(ours) << ours.error();
        // The edits go through this object and not straight to the index, because write_tree is
        // what must account for them afterwards.
        TreeEdits edits(ours->get());
        ASSERT_NO_FATAL_FAILURE(apply(
            repo->get(), c.changes,
            [&](const git_index_entry& entry) { return bool(edits.add(entry)); },
            [&](const char* path) { return bool(edits.remove(path)); }));
        auto written = edits.write_tree(repo->get(), head.get());
        // Refusing is part of the result: where libgit2 writes no tree, TreeEdits must not write
        // one either, and the other way round.
        ASSERT_EQ(written.has_value(), index_writes) << testing::error_of(written);
        // Checks the table itself against libgit2, and makes sure that `c.source` holds a value
        // before it is dereferenced below.
        ASSERT_EQ(c.source.has_value(), index_writes);
        if (!written)
            continue;
        EXPECT_EQ(written->source, *c.source);
        EXPECT_EQ(oid_hex(written->id), oid_hex(expected));
        // git writes the same tree from the index left, whose trees along the edited paths are
        // no longer cached.
        ASSERT_EQ(git_index_write(ours->get()), 0);
        // git runs as a process of its own and sees only the index file, hence the index write
        // just before. It prints the id followed by a newline.
        EXPECT_EQ(git(root, {"write-tree"}).output, oid_hex(written->id) + "\n");
    }
}

// The bytes of a tree entry: "<mode> <name>", a NUL and 20 bytes of `id`.
std::string raw_entry(std::string_view mode, std::string_view name, char id = '\x11',
                      std::size_t id_size = GIT_OID_RAWSZ) {
    // The defaults give a well-formed entry. Tests break it through the arguments: an `id` of '\0'
    // gives an id of zeros, and an `id_size` one below GIT_OID_RAWSZ cuts the entry short by a
    // byte.
    std::string bytes = std::string(mode) + " " + std::string(name);
    bytes += '\0';
    bytes.append(id_size, id);
    return bytes;
}

// A tree object is read only when libgit2 writes it byte for byte as it stands; anything else,
// truncated input included, sends the tree to the index.
TEST(TreeEdits, ReadsOnlyTreesWrittenAsLibgit2WritesThem) {
    struct Case {
        const char* name;
        std::string bytes;
        // Every name read is followed by a space, the last one too. An empty string means a tree
        // read with no entries, which differs from null.
        const char* names; // the entries read, "<name>/" for a folder; null: refused
    };
    // The refused inputs mostly carry a single flaw. For the missing space, raw_entry("", "b")
    // begins with the space and substr(1) drops it, leaving "100644ab", a NUL and the id. In the
    // last case "a", "a-b", "a/" are in git's order, so comparing neighbours finds nothing wrong;
    // the shared name has to be noticed across the entry between them.
    const Case cases[] = {
        {"an empty tree", "", ""},
        {"every mode, in git's order",
         raw_entry("100755", "a-b") + raw_entry("100644", "a.tex") + raw_entry("40000", "a") +
             raw_entry("120000", "a0") + raw_entry("160000", "b"),
         "a-b a.tex a/ a0 b "},
        {"a mode with a leading zero", raw_entry("040000", "a"), nullptr},
        {"a mode libgit2 does not write", raw_entry("100664", "a"), nullptr},
        {"no space after the mode", "100644a" + raw_entry("", "b").substr(1), nullptr},
        {"a name without its end", "100644 a.tex", nullptr},
        {"an id cut short", raw_entry("100644", "a", '\x11', GIT_OID_RAWSZ - 1), nullptr},
        {"an empty name", raw_entry("100644", ""), nullptr},
        {"a name with a slash", raw_entry("100644", "a/b"), nullptr},
        {"an id of zeros", raw_entry("100644", "a", '\0'), nullptr},
        {"names out of order", raw_entry("100644", "b") + raw_entry("100644", "a"), nullptr},
        {"a name twice", raw_entry("100644", "a") + raw_entry("100755", "a"), nullptr},
        {"a folder before a file it sorts after",
         raw_entry("40000", "a") + raw_entry("100644", "a.tex"), nullptr},
        {"a file and a folder of one name",
         raw_entry("100644", "a") + raw_entry("100644", "a-b") + raw_entry("40000", "a"), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<RawTreeEntry> entries;
        bool read = read_canonical_tree(c.bytes, entries);
        ASSERT_EQ(read, c.names != nullptr);
        if (!read)
            continue;
        std::string names, rewritten;
        for (const RawTreeEntry& entry : entries) {
            names += std::string(entry.name) + (entry.mode == k_folder ? "/ " : " ");
            git_oid id;
            git_oid_fromraw(&id, entry.id);
            append_tree_entry(rewritten, entry.mode, entry.name, id);
        }
        EXPECT_EQ(names, c.names);
        // The mode is read into a number, so "040000" and "40000" could not be told apart here.
        // Getting the exact bytes back therefore depends on the reader refusing the first
        // spelling.
        EXPECT_EQ(rewritten, c.bytes);
    }
}

// What each entry of HEAD below `project` is, "<mode> <path>" lines with paths from the project,
// without hidden files.
std::string head_listing(const fs::path& project) {
    // Run inside the project, ls-tree lists only what lies below that folder and gives paths
    // relative to it. That is why one expected listing serves both placements.
    std::istringstream listed(
        git(project, {"ls-tree", "-r", "--format=%(objectmode) %(path)", "HEAD"}).output);
    std::string kept;
    // A space parts mode and path, so " ." finds a path that begins with a dot. A dot file inside
    // a subfolder has "/." instead and stays in the listing.
    for (std::string line; std::getline(listed, line);)
        if (line.find(" .") == std::string::npos)
            kept += line + "\n";
    return kept;
}

// A snapshot of each kind of change, in a project at the repository's root and below it: HEAD
// holds the project as the disk does, and git writes HEAD's tree from the index the snapshot
// left.
TEST(TreeEdits, ASnapshotRecordsTheDiskAsGitWould) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas capture nothing. They receive the
        // project's folder and so work at the root and below it alike.
        void (*change)(const fs::path& project);
        const char* listed; // head_listing after
    };
    const Case cases[] = {
        {"a file becomes a folder",
         [](const fs::path& p) {
             // The file has to go first: no folder can be created while a file holds its name.
             // write_bytes then makes the folder "fig" along with the file in it.
             fs::remove(p / "fig");
             write_bytes(p / "fig" / "a.tex", "a\n");
         },
         "100644 fig/a.tex\n100644 ln\n100644 main.tex\n100644 n/m/k/last.tex\n100755 run.sh\n"
         "100644 sec/a.tex\n100644 sec/b.tex\n"},
        {"a folder becomes a file",
         [](const fs::path& p) {
             fs::remove_all(p / "sec");
             write_bytes(p / "sec", "file\n");
         },
         "100644 fig\n100644 ln\n100644 main.tex\n100644 n/m/k/last.tex\n100755 run.sh\n"
         "100644 sec\n"},
        {"a folder emptied, the last file of nested folders removed",
         [](const fs::path& p) {
             // Only the files are deleted, so "sec" and "n/m/k" remain on disk as empty folders.
             // The listing must show nothing of them, since git does not record empty folders.
             fs::remove(p / "sec" / "a.tex");
             fs::remove(p / "sec" / "b.tex");
             fs::remove(p / "n" / "m" / "k" / "last.tex");
         },
         "100644 fig\n100644 ln\n100644 main.tex\n100755 run.sh\n"},
        // (A tracked file replaced by a link is refused before anything is recorded.)
        {"an executable changed",
         [](const fs::path& p) { write_bytes(p / "run.sh", "#!/bin/sh\necho changed\n"); },
         "100644 fig\n100644 ln\n100644 main.tex\n100644 n/m/k/last.tex\n100755 run.sh\n"
         "100644 sec/a.tex\n100644 sec/b.tex\n"},
    };
    // Joining the empty string leaves the project at the repository's root; "paper" puts it one
    // folder below.
    for (const char* placement : {"", "paper"}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " in \"" + placement + "\"");
            testing::TempDir dir;
            auto root = dir.path() / "repo";
            auto project = root / placement;
            write_bytes(project / "main.tex", "one\n");
            write_bytes(project / "fig", "figure\n");
            write_bytes(project / "sec" / "a.tex", "a\n");
            write_bytes(project / "sec" / "b.tex", "b\n");
            write_bytes(project / "n" / "m" / "k" / "last.tex", "last\n");
            write_bytes(project / "run.sh", "#!/bin/sh\n");
            // git records a file as 100755 when its owner may execute it. The listings expect that
            // mode for run.sh, also after its content is rewritten.
            fs::permissions(project / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
            // Despite its name this is an ordinary file in all cases, listed as 100644.
            write_bytes(project / "ln", "not yet a link\n");
            // Outside the project when it lies below the root.
            write_bytes(root / ".notes.txt", "outside\n");
            ASSERT_NO_FATAL_FAILURE(testing::git_init(root));
            // The user's own commit comes first, so the history is prepared on a repository whose
            // HEAD already holds the whole project.
            ASSERT_EQ(git(root, {"add", "-A"}).exit_code, 0);
            ASSERT_EQ(git(root, {"commit", "-q", "-m", "user"}).exit_code, 0);
            // Scanned and prepared before the change, so that the snapshot meets the change as a
            // difference from what HEAD holds.
            ASSERT_TRUE(prepare_history_repository(project, *scan_workspace_files(project)));

            c.change(project);
            auto made = snapshot_history(project, "docs(history): change");
            ASSERT_TRUE(made) << made.error();
            // The call can succeed and still hold no value, so success alone is not enough: each
            // of these changes must give one.
            ASSERT_TRUE(made->has_value());
            EXPECT_EQ(head_listing(project), c.listed);
            // The index and HEAD hold the disk as it is.
            EXPECT_EQ(git(project, {"status", "--porcelain", "--", "."}).output, "");
            // Compares the whole repository and not just the project: the tree git writes from the
            // index the snapshot left must be the tree HEAD's commit has.
            EXPECT_EQ(git(root, {"write-tree"}).output,
                      git(root, {"rev-parse", "HEAD^{tree}"}).output);
            // head_listing drops this file when the project is the root and does not reach it from
            // "paper", so its survival in HEAD needs a check of its own.
            EXPECT_EQ(git(root, {"show", "HEAD:.notes.txt"}).output, "outside\n");
            testing::expect_repository_sound(root);
        }
    }
}

} // namespace
} // namespace quillora

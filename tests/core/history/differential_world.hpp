#pragma once

// The random project folders and changes of the differential test against git: a seeded
// generator, the operations a user (and the user's own git) makes on a project, and the git
// command line with an argument list built at run time.
#include "tests/core/history/git_oracle.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace quillora::testing {

// A program's run (tests/core/history/git_oracle.hpp): its exit code and output.
using ProgramRun = GitRun;
// `git -C <folder> <args...>` through run_program.
ProgramRun run_git(const std::filesystem::path& folder, std::vector<std::string> args);

// How large a run is: the suite's small one, or the long one of `make differential`.
struct DifferentialSize {
    int rounds = 6;         // snapshots per seed
    int operations = 5;     // random operations before each snapshot, at most
    int files = 40;         // files of the first tree, besides the large folder
    int large_folder = 150; // files in the large folder
    int depth = 4;          // folders below the project at most
};

// One project and the generator that changes it. Files, folders, links, ignore rules, nested
// repositories and submodules are made the way a user makes them (the user's own commits through
// the git command line). Every name of the pool is a valid UTF-8 name git can hold on Linux.
class DifferentialWorld {
  public:
    DifferentialWorld(std::filesystem::path scratch, std::uint64_t seed, DifferentialSize size);

    const std::filesystem::path& project() const { return m_project; }
    // The user's excludes file (core.excludesFile of the project's repository once made).
    std::filesystem::path excludes_file() const { return m_scratch / "user-excludes"; }

    // The first tree: random files, a large folder, ignore rules, a nested repository; with
    // `with_head` a first commit made by the user's git (a submodule among it when the seed says).
    void make_first_tree(bool with_head);
    // `count` random operations, plus the one special operation of `round` (each kind of
    // change the history has got wrong before comes once in a few rounds). Returns their names.
    std::vector<std::string> change(int round, int count);
    // Replaces every link standing on a tracked path or on a tracked file's way with a file (a
    // step refused them), so the next snapshot can go on.
    void replace_tracked_links(const std::vector<std::string>& tracked);

    std::mt19937_64& random() { return m_random; }

  private:
    std::size_t below(std::size_t n);
    bool chance(int percent);
    std::string pick(const std::vector<std::string>& pool);
    std::string content();
    std::string random_folder(bool existing_only);
    std::vector<std::filesystem::path> files(bool with_links = false) const;
    std::vector<std::filesystem::path> folders() const;
    std::optional<std::filesystem::path> any_file();

    void add_file();
    void modify_file();
    void same_size_rewrite();
    void delete_file();
    void file_to_folder();
    void folder_to_file();
    void write_gitignore();
    void write_info_exclude();
    void write_user_excludes();
    void nested_repository(bool commit_it_as_submodule);
    void move_nested_head();
    void add_link();
    void tracked_file_to_link();
    void user_commits_link();
    void toggle_exec_bit();
    void user_commits_forced();
    void negation_below_excluded_folder();

    std::filesystem::path m_scratch;
    std::filesystem::path m_project;
    std::mt19937_64 m_random;
    DifferentialSize m_size;
    int m_nested = 0;
    std::string m_exclude_base; // info/exclude as the history left it
};

} // namespace quillora::testing

/*
 * Checks the skills catalog and the helpers for skill folders: cleaning names, finding description
 * files and skills, parsing records, copying trees and ordering paths. Functions that work on
 * plain values get tables of inputs and expected results, while those that read the disk run in a
 * temporary folder whose tree is often extended between calls. The catalog checks go by position,
 * so adding or moving an entry means updating the counts and the indexed JSON lookups together.
 */
#include "core/skills/catalog.hpp"
#include "core/skills/skill_folders.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

std::vector<std::string> names_of(const std::vector<fs::path>& folders, const fs::path& base) {
    std::vector<std::string> names;
    for (const auto& folder : folders)
        names.push_back(folder.lexically_relative(base).string());
    return names;
}

TEST(SkillsCatalog, HoldsSixteenCategoriesOf148EntriesIn136Folders) {
    auto catalog = skills_catalog();
    // Ends the test on a mismatch, because the loop below indexes `expected` by catalog position
    // and could run past its end.
    ASSERT_EQ(catalog.size(), 16u);
    const std::vector<std::pair<std::string, std::size_t>> expected = {
        {"bioinformatics", 16},      {"cheminformatics", 11}, {"clinical", 12},
        {"data-analysis", 14},       {"ml-ai", 15},           {"scientific-communication", 20},
        {"multi-omics", 5},          {"engineering", 4},      {"proteomics", 6},
        {"healthcare-ai", 8},        {"medical-imaging", 7},  {"materials-science", 5},
        {"physics-astronomy", 4},    {"lab-automation", 5},   {"protein-engineering", 6},
        {"research-methodology", 10}};
    std::size_t entries = 0;
    std::set<std::string> folders;
    for (std::size_t i = 0; i < catalog.size(); ++i) {
        EXPECT_EQ(catalog[i].id, expected[i].first);
        EXPECT_EQ(catalog[i].skills.size(), expected[i].second) << catalog[i].id;
        EXPECT_EQ(catalog[i].skill_count, catalog[i].skills.size());
        entries += catalog[i].skills.size();
        for (const auto& skill : catalog[i].skills)
            folders.insert(skill.folder);
    }
    // The category sizes add up to 148, and twelve of these entries name a folder that is already
    // listed, which leaves 136 distinct ones.
    EXPECT_EQ(entries, 148u);
    EXPECT_EQ(folders.size(), 136u);

    auto json = skill_categories_json(catalog);
    EXPECT_EQ(json.dump(), skill_categories_json(skills_catalog()).dump());
    const auto& first = json.at(0);
    std::vector<std::string> keys;
    for (auto it = first.begin(); it != first.end(); ++it)
        keys.push_back(it.key());
    // The order of the keys is part of the check: sorted keys would put `icon` before `id`, so the
    // JSON type has to keep the order of insertion.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "icon", "skill_count", "skills"}));
    EXPECT_EQ(first["skills"][0].dump(), R"x({"name":"Scanpy (scRNA-seq)","folder":"scanpy"})x");
    EXPECT_EQ(json[15]["skills"][3].dump(),
              R"({"name":"Experimental Design","folder":"hypothesis-generation"})");
    EXPECT_EQ(json[4]["skills"][3]["folder"], "torch_geometric");
    EXPECT_EQ(json[7]["skills"][3]["name"], "MATLAB/Octave");
}

TEST(SkillFolders, SanitizesFolderNames) {
    // ASCII letters become lower case, `_` and `-` stay, each other character here becomes one
    // `-`, and dashes at the ends are dropped: `Data Viz (beta)` gives `data-viz--beta-` and then
    // loses its last dash. The three-byte euro sign gives a single dash, so the replacement goes
    // by character, not by byte. Its literal is split because the `b` would otherwise be read as
    // another hex digit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"My Skill.Beta", "my-skill-beta"},
        {"--Data__Tools--", "data__tools"},
        {"Data Viz (beta)", "data-viz--beta"},
        {"My_Skill.Notes", "my_skill-notes"},
        {"--Tools--", "tools"},
        {"\xc3\xa9t\xc3\xa9", "t"},
        {"\xc3\xa9\xc3\xa8", ""},
        {"...", ""},
        {"rdkit", "rdkit"},
        {"a\xe2\x82\xac"
         "b",
         "a-b"},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(sanitize_skill_folder_name(name), expected) << name;
}

TEST(SkillFolders, FindsTheDescriptionFileInAnyLetterCase) {
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"SKILL.md", "SKILL.md"}, {"skill.md", "skill.md"}, {"Skill.md", "Skill.md"},
        {"SKILL.MD", "SKILL.MD"}, {"sKiLl.Md", "sKiLl.Md"}, {"SKILL.txt", ""},
        {"skills.md", ""},
    };
    int index = 0;
    for (const auto& [file, expected] : cases) {
        // Each case gets its own folder, so a file from an earlier case cannot be found by
        // mistake.
        auto folder = dir / std::to_string(index++);
        write_text(folder / file, "# T\n");
        auto found = find_skill_md(folder);
        if (expected.empty())
            EXPECT_FALSE(found) << file;
        else
            EXPECT_EQ(found.value_or("").filename(), expected) << file;
    }
    // A folder named SKILL.md is no description file; a link to a file is.
    fs::create_directories(dir / "dir-named" / "SKILL.md");
    EXPECT_FALSE(find_skill_md(dir / "dir-named"));
    write_text(dir / "elsewhere.md", "# Linked\n");
    fs::create_directories(dir / "linked");
    fs::create_symlink(dir / "elsewhere.md", dir / "linked" / "SKILL.md");
    EXPECT_TRUE(find_skill_md(dir / "linked"));
    EXPECT_FALSE(find_skill_md(dir / "missing"));
}

TEST(SkillFolders, CollectsSkillsWithoutEnteringSkillsOrLinks) {
    TempDir dir;
    auto root = dir / "root";
    write_text(root / "a" / "SKILL.md", "# A\n");
    write_text(root / "a" / "inner" / "SKILL.md", "# Inner\n");
    write_text(root / "group" / "b" / "skill.md", "# B\n");
    write_text(root / "group" / "notes.txt", "x");
    write_text(dir / "outside" / "c" / "SKILL.md", "# C\n");
    // One link leads to a folder that holds a skill and the next one straight to a skill; neither
    // may add a result.
    fs::create_directory_symlink(dir / "outside", root / "link");
    fs::create_directory_symlink(dir / "outside" / "c", root / "c-link");
    std::vector<fs::path> found;
    collect_skill_folders(root, found);
    // Directory listings come in no fixed order, so the paths are sorted before they are compared.
    std::ranges::sort(found, path_less);
    EXPECT_EQ(names_of(found, root), (std::vector<std::string>{"a", "group/b"}));

    // A root that is itself a skill is the only one.
    write_text(root / "SKILL.md", "# Root\n");
    found.clear();
    collect_skill_folders(root, found);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], root);

    found.clear();
    collect_skill_folders(dir / "missing", found);
    EXPECT_TRUE(found.empty());
}

TEST(SkillFolders, FindsAFolderByItsExactName) {
    std::vector<fs::path> folders = {"/r/x/rdkit", "/r/RDKit", "/r/y/rdkit"};
    EXPECT_EQ(find_skill_folder(folders, "rdkit").value_or(""), "/r/x/rdkit");
    EXPECT_EQ(find_skill_folder(folders, "RDKit").value_or(""), "/r/RDKit");
    EXPECT_FALSE(find_skill_folder(folders, "Rdkit"));
    // A name that is not valid UTF-8 matches nothing, not even a folder with the same bytes.
    EXPECT_FALSE(find_skill_folder({"/r/\xff"}, "\xff"));
}

TEST(SkillFolders, ReadsTitlesDescriptionsAndDomains) {
    std::string accented;
    for (int i = 0; i < 300; ++i)
        accented += "\xc3\xa9"; // é
    // Each é takes two bytes, so the input has 600 bytes and the expected text 400: the limit of
    // 200 counts characters, and none is cut in half.
    std::string expected_accented;
    for (int i = 0; i < 200; ++i)
        expected_accented += "\xc3\xa9";
    struct Case {
        std::string text;
        std::string name;
        std::string description;
    };
    // The title is the first line that starts with `# `, with further marks stripped. `## Sub` and
    // `#Title` do not qualify, so the name falls back to the folder, while a bare `# ` gives an
    // empty name without that fallback. The description joins the lines of the first paragraph
    // with spaces and ends at a blank line or a heading; a line of spaces counts as blank.
    const std::vector<Case> cases = {
        {"# Tabular Data\n\nFirst line\nsecond line\n## Usage\nmore", "Tabular Data",
         "First line second line"},
        {"# # Data Tools\n\nText", "Data Tools", "Text"},
        {"# \nText", "", "Text"},
        {"---\nname: x\n---\n# Title\r\n  kept  \r\n\r\nnext", "Title", "  kept  "},
        {"## Sub\n#Title\nno heading", "pubchem-database", ""},
        {"# T\n# Next heading\ntext", "T", ""},
        {"# T\n" + std::string(300, 'x'), "T", std::string(200, 'x')},
        {"# T\n" + accented, "T", expected_accented},
        {"#   Spaced  \n\n\n   \nA\n   \nB", "Spaced", "A"},
    };
    for (const auto& c : cases) {
        auto skill = parse_installed_skill(c.text, "pubchem-database");
        EXPECT_EQ(skill.name, c.name) << c.text;
        EXPECT_EQ(skill.description, c.description) << c.text;
        // The domain is the folder name up to its first dash, so below `rdkit` is kept whole and
        // `-x` gives an empty domain.
        EXPECT_EQ(skill.domain, "pubchem");
        EXPECT_EQ(skill.id, "pubchem-database");
        EXPECT_EQ(skill.folder, "pubchem-database");
    }
    EXPECT_EQ(parse_installed_skill("", "rdkit").domain, "rdkit");
    EXPECT_EQ(parse_installed_skill("", "-x").domain, "");

    TempDir dir;
    write_text(dir / "good" / "SKILL.md", "# Good\n\nText");
    write_text(dir / "bad" / "SKILL.md", "# Bad \xff\n");
    EXPECT_EQ(read_installed_skill(dir / "good").value().name, "Good");
    EXPECT_FALSE(read_installed_skill(dir / "bad"));
    EXPECT_FALSE(read_installed_skill(dir / "none"));
    // Joining an empty part leaves a trailing slash, and `filename()` of such a path is empty, so
    // the id has to come from the last real component.
    EXPECT_EQ(read_installed_skill(dir.path() / "good" / "").value().id, "good");
}

TEST(SkillFolders, CopiesTreesThroughLinksAndStopsAtLoops) {
    TempDir dir;
    write_text(dir / "src" / "SKILL.md", "# S\n");
    write_text(dir / "src" / "sub" / "f.txt", "new");
    write_text(dir / "shared" / "data.txt", "shared");
    fs::create_directory_symlink(dir / "shared", dir / "src" / "linked");
    write_text(dir / "dst" / "sub" / "f.txt", "old");
    write_text(dir / "dst" / "keep.txt", "keep");
    // The copy merges into an existing folder: it overwrites `f.txt`, leaves `keep.txt` alone, and
    // turns the linked folder into a real one with the same content.
    ASSERT_TRUE(copy_dir_recursive(dir / "src", dir / "dst", {}));
    EXPECT_EQ(testing::read_text(dir / "dst" / "sub" / "f.txt"), "new");
    EXPECT_EQ(testing::read_text(dir / "dst" / "keep.txt"), "keep");
    EXPECT_EQ(testing::read_text(dir / "dst" / "linked" / "data.txt"), "shared");
    EXPECT_FALSE(fs::is_symlink(dir / "dst" / "linked"));

    fs::create_directory_symlink(dir / "src", dir / "src" / "sub" / "back");
    // `back` points at the folder being copied. The error names the first return to that folder,
    // not a deeper repeat, so the copy stops before it goes round. 40 is the Linux number of this
    // error.
    auto looped = copy_dir_recursive(dir / "src", dir / "copy", {});
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error(), "Failed to copy " + (dir / "src" / "sub" / "back").string() +
                                  ": Too many levels of symbolic links (os error 40)");

    auto missing = copy_dir_recursive(dir / "missing", dir / "other", {});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed to read dir " + (dir / "missing").string() +
                                            ": No such file or directory"))
        << missing.error();
    write_text(dir / "file", "x");
    // `src` still holds the loop, yet the error is about the destination, so that folder is
    // created before the looping entry is reached.
    auto blocked = copy_dir_recursive(dir / "src", dir / "file" / "under", {});
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("Failed to create dir " +
                                            (dir / "file" / "under").string() + ": "));
}

TEST(SkillFolders, ComparesPathsByComponents) {
    EXPECT_TRUE(path_less("/p/a", "/p/group/b"));
    // A comparison as text would put `/p/a-b` first, because `-` sorts below `/`. By components,
    // `a` is a prefix of `a-b` and comes first.
    EXPECT_TRUE(path_less("/p/a/z", "/p/a-b"));
    EXPECT_TRUE(path_less("/p/B", "/p/a"));
    EXPECT_TRUE(path_starts_with("/a/b/c", "/a/b"));
    EXPECT_TRUE(path_starts_with("/a/b", "/a/b"));
    // `/a/bc` begins with the text `/a/b`, but `bc` is another component than `b`.
    EXPECT_FALSE(path_starts_with("/a/bc", "/a/b"));
}

} // namespace
} // namespace quillora

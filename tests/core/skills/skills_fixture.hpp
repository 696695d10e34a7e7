#pragma once

#include "tests/support/test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace quillora::testing {

// A backend on a fresh folder, its global skills root, and a way to write a skill.
class SkillsFixture : public ::testing::Test {
  protected:
    TempDir dir;
    TestBackend test{dir.path()};
    const Backend& backend = test.backend;
    std::filesystem::path root = dir / "home" / ".agents" / "skills";

    void skill(const std::filesystem::path& folder, const std::string& text) {
        write_text(folder / "SKILL.md", text);
    }
};

// A re-import of skills `a` and `b` over their old copies: the old copies (each with a file of the
// user's own) in `base/old`, the first `installed` of them installed in `base/home`'s global
// skills root, and the new versions in `pack` (see write_pack).
struct Reimport {
    std::filesystem::path base;
    std::filesystem::path pack;
    std::filesystem::path root = base / "home" / ".agents" / "skills";
    std::filesystem::path old_copies = base / "old";

    // The new versions of `a` (20 files) and `b` (`b_files` files).
    static void write_pack(const std::filesystem::path& pack, int b_files) {
        for (std::string name : {"a", "b"}) {
            write_text(pack / name / "SKILL.md", "# New " + name + "\n");
            write_many_files(pack / name / "files", name == "a" ? 20 : b_files);
        }
    }

    Reimport(std::filesystem::path base_folder, std::filesystem::path new_pack, int installed)
        : base(std::move(base_folder)), pack(std::move(new_pack)) {
        for (std::string name : {"a", "b"}) {
            write_text(old_copies / name / "SKILL.md", "# Old " + name + "\n");
            write_text(old_copies / name / "my-notes.txt", "the user's edit of " + name);
        }
        std::filesystem::create_directories(root);
        for (std::string name : {"a", "b"})
            if (installed-- > 0)
                std::filesystem::copy(old_copies / name, root / name,
                                      std::filesystem::copy_options::recursive);
    }

    // Which copy the installed skill `name` is, whole: "old", "new", "absent", else "mixed".
    std::string state_of(const std::string& name) const {
        auto diff = [](const std::filesystem::path& a, const std::filesystem::path& b) {
            return shell_transcript("diff -r '" + a.string() + "' '" + b.string() + "'");
        };
        if (!std::filesystem::exists(std::filesystem::symlink_status(root / name)))
            return "absent";
        if (diff(old_copies / name, root / name).empty())
            return "old";
        if (diff(pack / name, root / name).empty())
            return "new";
        return "mixed";
    }

    // The staging folders beside the root, by name.
    std::vector<std::string> stagings() const {
        std::vector<std::string> found;
        std::ranges::copy_if(
            names_in(root.parent_path()), std::back_inserter(found),
            [](const std::string& name) { return name.starts_with(".skills-installing-"); });
        return found;
    }
};

} // namespace quillora::testing

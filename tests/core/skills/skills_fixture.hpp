#pragma once

#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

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

} // namespace quillora::testing

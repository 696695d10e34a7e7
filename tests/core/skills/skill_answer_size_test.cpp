#include "core/skills/installed_skills.hpp"
#include "platform/runtime/memory_account.hpp"
#include "tests/core/skills/skills_fixture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace quillora {
namespace {

using SkillAnswerSizeTest = testing::SkillsFixture;

// A skill whose answer would pass the whole at its escaped size (a zero byte takes six) is
// refused once read, naming its file and both sizes, from either root; one whose answer just
// fits the whole is given whole.
TEST_F(SkillAnswerSizeTest, ASkillWhoseAnswerWouldPassTheWholeIsRefusedNamingItsFile) {
    constexpr std::size_t k_whole = std::size_t(4) << 20;
    // 699050 zero bytes and two letters: 4194302 bytes escaped, and the quotes, the whole.
    const std::string fits = std::string(699050, '\0') + "ab";
    struct Case {
        const char* name;
        std::string content;
        const char* past; // the sizes of a refusal; nothing when it is answered
    };
    const Case cases[] = {
        {"1 MiB of zero bytes", std::string(std::size_t(1) << 20, '\0'),
         " (1048576 bytes, 6291458 bytes as an answer)"},
        {"an answer of the whole", fits, nullptr},
        {"one byte past it", fits + "c", " (699053 bytes, 4194305 bytes as an answer)"},
        {"1 MiB of letters", std::string(std::size_t(1) << 20, 's'), nullptr},
    };
    auto project = dir / "project";
    MemoryAccount& account = MemoryAccount::process();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto global = root / "global";
        auto held = project / ".agents" / "skills" / "held";
        skill(global, c.content);
        skill(held, c.content);
        // Each read on its own: a text that is held keeps its room, which the next read of the
        // same size would wait for.
        for (const auto& [name, in_project, file] :
             {std::tuple("global", false, global / "SKILL.md"),
              std::tuple("held", true, held / "SKILL.md")}) {
            account.set_whole(k_whole);
            auto found = get_skill_content(
                backend, name, in_project ? std::optional(project.string()) : std::nullopt);
            account.set_whole(0);
            if (c.past) {
                EXPECT_EQ(found.error(), "Failed to read SKILL.md: " + file.string() + c.past +
                                             ": larger than the 4194304 bytes the program "
                                             "may hold");
            } else {
                ASSERT_TRUE(found) << found.error();
                EXPECT_EQ(found->text, c.content);
                // The text keeps the room it was read in while it is held.
                EXPECT_GE(found->charge.bytes(), c.content.size());
                EXPECT_GE(account.counted(), c.content.size());
            }
            found = failure("let go");
            EXPECT_EQ(account.counted(), 0u);
        }
        EXPECT_EQ(account.counted(), 0u);
    }
}

} // namespace
} // namespace quillora

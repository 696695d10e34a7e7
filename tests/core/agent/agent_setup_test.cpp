/*
 * Checks how the agent's program is found and its path saved, and how stored sessions are listed
 * per project. Each test gets a fresh temporary folder and a backend built on it, and then plants
 * files there or calls the backend's functions. The path tests meet in data/codex-path.txt, which
 * codex_set_path or the test itself writes and find_agent_executable reads; the session tests meet
 * in data/sessions.json in the same way. No agent is started here: the planted programs are only
 * looked up.
 */
#include "core/agent/agent_executable.hpp"
#include "core/agent/sessions.hpp"
#include "core/backend/lifecycle.hpp"
#include "core/projects/registry.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace quillora {
namespace {

using testing::TempDir;

// PATH points at an empty folder while a test runs, and is the process's own again after it:
// the tests that come later (in whatever order) start their programs through it.
struct AgentSetupTest : ::testing::Test {
    AgentSetupTest() : test(dir.path()) {
        // Copied before setenv, which may invalidate the pointer getenv gave. An unset PATH leaves
        // the optional empty, so the destructor unsets it again instead of leaving it as an empty
        // string.
        if (const char* path = std::getenv("PATH"))
            saved_path = path;
        std::filesystem::create_directories(dir / "empty-path");
        ::setenv("PATH", (dir / "empty-path").c_str(), 1);
    }
    ~AgentSetupTest() override {
        if (saved_path)
            ::setenv("PATH", saved_path->c_str(), 1);
        else
            ::unsetenv("PATH");
    }
    void make_executable(const std::filesystem::path& path) {
        testing::write_text(path, "#!/bin/sh\n");
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    std::optional<std::string> saved_path;
    // Must stay declared before `test`, which is built from its path: members are constructed in
    // this order and destroyed in reverse.
    TempDir dir;
    testing::TestBackend test;
};

TEST_F(AgentSetupTest, TheSavedPathWinsTrimmedAndUnchecked) {
    struct Case {
        std::string saved;
        std::string expected;
    };
    // The program the search falls back to when the file holds no usable path. The first two cases
    // win over it although nothing exists at their paths.
    make_executable(dir / "home/.local/bin/codex");
    // Trimming takes the ideographic space U+3000 as well as ASCII white space, but leaves the
    // space inside "/a b". A file of white space, an empty one and one that is not UTF-8 all count
    // as no saved path.
    const std::vector<Case> cases = {
        {"  /nowhere/codex\n", "/nowhere/codex"},
        {"\xE3\x80\x80/a b/codex\t\r\n", "/a b/codex"},
        {" \n\n", (dir / "home/.local/bin/codex").string()},
        {"", (dir / "home/.local/bin/codex").string()},
        {"\xFF/codex", (dir / "home/.local/bin/codex").string()},
    };
    for (const auto& c : cases) {
        testing::write_text(dir / "data/codex-path.txt", c.saved);
        EXPECT_EQ(*find_agent_executable(test.backend), c.expected) << c.saved;
    }
}

// Each step adds a program and leaves the earlier ones in place, so a changed answer proves
// precedence: .bun before .volta, and PATH before both.
TEST_F(AgentSetupTest, PathSearchComesBeforeTheFixedLocations) {
    make_executable(dir / "home/.volta/bin/codex");
    EXPECT_EQ(*find_agent_executable(test.backend), (dir / "home/.volta/bin/codex").string());
    make_executable(dir / "home/.bun/bin/codex");
    EXPECT_EQ(*find_agent_executable(test.backend), (dir / "home/.bun/bin/codex").string());
    make_executable(dir / "bin/codex");
    ::setenv("PATH", (dir / "bin").c_str(), 1);
    EXPECT_EQ(*find_agent_executable(test.backend), (dir / "bin/codex").string());
}

TEST_F(AgentSetupTest, NothingFoundGivesTheInstallMessage) {
    auto found = find_agent_executable(test.backend);
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error(), k_agent_not_found);
    // Pins the message's length in bytes, since the comparison above would still pass if the
    // constant's text changed.
    EXPECT_EQ(found.error().size(), 153u);
}

TEST_F(AgentSetupTest, SetPathSavesTheExactTextAndEmptyClearsIt) {
    ASSERT_TRUE(codex_set_path(test.backend, " /x/codex "));
    EXPECT_EQ(testing::read_text(dir / "data/codex-path.txt"), " /x/codex ");
    // Trimming happens on reading: the file keeps both spaces, the result has none.
    EXPECT_EQ(*find_agent_executable(test.backend), "/x/codex");
    ASSERT_TRUE(codex_set_path(test.backend, ""));
    EXPECT_EQ(testing::read_text(dir / "data/codex-path.txt"), "");
    EXPECT_FALSE(find_agent_executable(test.backend));
    shutdown_backend(test.backend);
    EXPECT_EQ(codex_set_path(test.backend, "/y").error(), "Backend is shutting down");
    EXPECT_EQ(testing::read_text(dir / "data/codex-path.txt"), "");
}

// A path is saved up to the system's limit on a path; a longer one is refused and nothing is
// written, and a saved file far past it (written by someone else) holds no path.
TEST_F(AgentSetupTest, SetPathBoundsThePathItSaves) {
    // The slash and 4095 letters make exactly 4096 bytes, the longest path accepted; one more
    // letter makes 4097.
    const std::string longest = "/" + std::string(4095, 'c');
    ASSERT_TRUE(codex_set_path(test.backend, longest));
    EXPECT_EQ(*find_agent_executable(test.backend), longest);
    EXPECT_EQ(codex_set_path(test.backend, longest + "c").error(),
              "Codex path is too long: 4097 bytes (at most 4096)");
    EXPECT_EQ(testing::read_text(dir / "data/codex-path.txt"), longest);
    testing::write_text(dir / "data/codex-path.txt", "/" + std::string(1 << 20, 'c'));
    // Either a failure or some other path passes; only the oversized text itself must not come
    // back.
    EXPECT_NE(find_agent_executable(test.backend).value_or(""), "/" + std::string(1 << 20, 'c'));
}

TEST_F(AgentSetupTest, SessionsAreListedPerProjectAndDamagedFilesRefused) {
    std::filesystem::create_directories(dir / "p1");
    std::filesystem::create_directories(dir / "p2");
    auto first = register_project(test.backend, dir / "p1");
    auto second = register_project(test.backend, dir / "p2");
    ASSERT_TRUE(first && second);
    auto sessions_path = dir / "data/sessions.json";

    // Listing before anything is stored gives an empty array and creates no file, while an unknown
    // project is an error, not an empty list.
    EXPECT_EQ(codex_sessions(test.backend, first->id)->dump(), "[]");
    EXPECT_FALSE(std::filesystem::exists(sessions_path));
    EXPECT_EQ(codex_sessions(test.backend, "nope").error(), "Unknown project");

    // The second project's session sits between the first's two, so the listing must both filter
    // and keep the stored order. An empty title is valid.
    std::vector<Session> sessions = {
        {first->id, "a", "one"}, {second->id, "b", "two"}, {first->id, "c", ""}};
    ASSERT_TRUE(store_sessions(test.backend, sessions));
    auto stored = testing::read_text(sessions_path);
    EXPECT_TRUE(stored.starts_with("[\n  {\n    \"projectId\""));
    EXPECT_TRUE(stored.ends_with("]"));
    auto listed = codex_sessions(test.backend, first->id);
    ASSERT_TRUE(listed);
    // Compared as text, so the order of the keys counts too.
    EXPECT_EQ(listed->dump(), OrderedJson::parse(R"([{"projectId":")" + first->id +
                                                 R"(","id":"a","title":"one"},{"projectId":")" +
                                                 first->id + R"(","id":"c","title":""}])")
                                  .dump());

    // In turn: a repeated key, a missing title, a null title, a second value after the array, and
    // an object in place of the array.
    const std::vector<std::string> damaged = {
        R"([{"projectId":"p","id":"a","title":"t","id":"b"}])",
        R"([{"projectId":"p","id":"a"}])",
        R"([{"projectId":"p","id":"a","title":null}])",
        R"([] [])",
        R"({"projectId":"p"})",
    };
    for (const auto& text : damaged) {
        testing::write_text(sessions_path, text);
        EXPECT_FALSE(codex_sessions(test.backend, first->id)) << text;
        // A refused file keeps its content, so listing never overwrites it.
        EXPECT_EQ(testing::read_text(sessions_path), text);
    }
    // Other key orders, unknown keys and trailing newlines are accepted.
    testing::write_text(sessions_path, R"([{"title":"t","extra":1,"id":"a","projectId":")" +
                                           first->id + "\"}]\n\n");
    EXPECT_EQ(codex_sessions(test.backend, first->id)->size(), 1u);
}

} // namespace
} // namespace quillora

#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

using testing::TempDir;

TEST(Driver, AnswersEveryLineAndShutsDownAtTheEndOfInput) {
    TempDir dir;
    auto run = testing::run_driver(dir.path(), "{\"id\":1,\"command\":\"nope\",\"args\":{}}\n"
                                               "\n"
                                               "not json\n"
                                               "{\"id\":\"two\",\"command\":\"Nope\"}\n");
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), 3u);
    EXPECT_EQ(run.lines[0], (Json{{"id", 1}, {"error", "Command nope not found"}}));
    EXPECT_TRUE(run.lines[1]["id"].is_null());
    EXPECT_TRUE(run.lines[1]["error"].get<std::string>().starts_with("invalid request: "));
    EXPECT_EQ(run.lines[2], (Json{{"id", "two"}, {"error", "Command Nope not found"}}));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "data"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "temp"));
}

TEST(Driver, MalformedRequestsAreAnsweredInsteadOfEndingTheDriver) {
    TempDir dir;
    // A command that is not text, and a line whose parse error quotes a byte that is not UTF-8.
    auto run = testing::run_driver(dir.path(), "{\"id\":3,\"command\":5}\n"
                                               "\xff\n"
                                               "{\"id\":4,\"command\":\"nope\"}\n");
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), 3u) << run.stderr_text;
    EXPECT_EQ(run.lines[0]["id"], 3);
    EXPECT_TRUE(run.lines[0].contains("error"));
    EXPECT_TRUE(run.lines[1]["id"].is_null());
    EXPECT_TRUE(run.lines[1]["error"].get<std::string>().starts_with("invalid request: "));
    EXPECT_EQ(run.lines[2], (Json{{"id", 4}, {"error", "Command nope not found"}}));
}

TEST(Driver, TheShutdownLineStopsTheBackendWhileTheInputStaysOpen) {
    TempDir dir;
    auto run = testing::run_driver(dir.path(), "{\"shutdown\":true}\n"
                                               "{\"id\":1,\"command\":\"nope\"}\n");
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), 1u) << run.stderr_text;
    EXPECT_EQ(run.lines[0], (Json{{"id", 1}, {"error", "Command nope not found"}}));
}

} // namespace
} // namespace quillora

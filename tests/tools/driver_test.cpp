/*
 * Feeds whole scripts of request lines to the driver through run_driver and checks its exit code
 * and the answer lines it printed. Answers are matched to requests by position, so each test first
 * asserts the number of lines and only then indexes them. A request that can be parsed gets its
 * own id back, while a line refused as invalid is answered with a null id. Every script must end
 * with exit code 0, whatever bad lines it held.
 */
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
    // Four input lines give three answers, because the empty line is skipped without one.
    ASSERT_EQ(run.lines.size(), 3u);
    EXPECT_EQ(run.lines[0], (Json{{"id", 1}, {"error", "Command nope not found"}}));
    EXPECT_TRUE(run.lines[1]["id"].is_null());
    EXPECT_TRUE(run.lines[1]["error"].get<std::string>().starts_with("invalid request: "));
    // The id comes back as the text it was sent as, the name keeps its capital letter, and leaving
    // out "args" is no error.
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
    // This line is valid JSON with a wrong command type, so its id survives; the unparsable line
    // after it has none to return.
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
    // The shutdown line itself gets no answer; the single line belongs to the request sent after
    // it.
    ASSERT_EQ(run.lines.size(), 1u) << run.stderr_text;
    EXPECT_EQ(run.lines[0], (Json{{"id", 1}, {"error", "Command nope not found"}}));
}

// A line nested `depth` levels deep in all: `where` places the nesting in the id, in the
// arguments, or deep inside the arguments.
std::string nested_line(std::size_t depth, const std::string& where) {
    // Gives exactly `levels` nested arrays: 2 makes "[[]]".
    auto inner = [](std::size_t levels) {
        return std::string(levels, '[') + std::string(levels, ']');
    };
    if (where == "id")
        return "{\"id\":" + inner(depth - 1) + ",\"command\":\"nope\"}";
    if (where == "args")
        return "{\"id\":1,\"command\":\"nope\",\"args\":" + inner(depth - 1) + "}";
    // The request object, "args" and "a" already take three levels, so depth 513 leaves 510
    // arrays. A depth below 3 would wrap the unsigned subtraction.
    return "{\"id\":1,\"command\":\"nope\",\"args\":{\"a\":{\"b\":" + inner(depth - 3) + "}}}";
}

TEST(Driver, NestingPastTheLimitIsRefusedAtTheDoor) {
    TempDir dir;
    std::string input;
    struct Case {
        std::size_t depth;
        std::string where;
        bool refused;
    };
    std::vector<Case> cases;
    for (const char* where : {"id", "args", "deep"})
        for (std::size_t depth : {511u, 512u, 513u, 100'000u})
            cases.push_back({depth, where, depth > 512});
    for (const auto& c : cases)
        input += nested_line(c.depth, c.where) + "\n";
    // All twelve lines go through one run, so a refused line must leave the driver able to answer
    // the next.
    auto run = testing::run_driver(dir.path(), input);
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), cases.size()) << run.stderr_text;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].where + " " + std::to_string(cases[i].depth));
        const Json& answer = run.lines[i];
        if (cases[i].refused) {
            // Null even where the line carries a plain id of 1, as in the "args" and "deep" cases.
            EXPECT_TRUE(answer["id"].is_null());
            std::string line = nested_line(cases[i].depth, cases[i].where);
            // Dereferencing is sound only in this branch, where the line does exceed the limit.
            std::size_t past = *json_nesting_excess(line, k_json_max_nesting) + 1;
            EXPECT_EQ(answer["error"],
                      "invalid request: nesting deeper than 512 levels at line 1 column " +
                          std::to_string(past));
        } else {
            EXPECT_EQ(answer["error"], "Command nope not found");
            EXPECT_FALSE(answer["id"].is_null());
        }
    }
}

} // namespace
} // namespace quillora

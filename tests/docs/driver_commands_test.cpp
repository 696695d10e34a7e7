// docs/driver-commands.md lists exactly the commands the program answers and exactly the
// operations of `project_service`, so that the reference stays true as commands come and go.
#include "shell/dispatcher.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

namespace quillora::testing {
namespace {

namespace fs = std::filesystem;

// The text of the reference between the heading `from` and the next heading of its level.
std::string section(const std::string& text, const std::string& from) {
    auto start = text.find("\n" + from + "\n");
    if (start == std::string::npos)
        return {};
    start += from.size() + 2;
    auto end = text.find("\n## ", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The first cell of every table row that `pattern` matches, in order.
std::vector<std::string> row_names(const std::string& text, const std::regex& pattern) {
    std::vector<std::string> names;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
        names.push_back((*it)[1].str());
    return names;
}

std::set<std::string> without_duplicates(const std::vector<std::string>& names) {
    std::set<std::string> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size()) << "a name is listed twice";
    return unique;
}

const std::string& reference() {
    static const std::string text = read_text(QUILLORA_DRIVER_COMMANDS_DOC);
    return text;
}

TEST(DriverCommandReference, ListsEveryRegisteredCommandAndNoOther) {
    auto listed = without_duplicates(
        row_names(section(reference(), "## Commands"), std::regex("\n\\| `([a-z_]+)` \\|")));
    for (const auto& name : listed)
        EXPECT_NE(command_table().find(name), nullptr) << name << " is listed but not registered";
    EXPECT_EQ(listed.size(), command_table().size())
        << "a registered command is missing from the reference";
}

// The operations are matched by name in the dispatcher and in the routines it hands prefixes to
// ("history_", "proposal_", "visual_"); every name they test is an operation.
TEST(DriverCommandReference, ListsEveryProjectServiceOperationAndNoOther) {
    std::set<std::string> routed;
    for (const char* source :
         {"core/services/project_service.cpp", "core/services/history_routing.cpp",
          "core/proposals/proposal_operations.cpp", "core/visual/visual_operations.cpp"}) {
        std::string text = read_text(fs::path(QUILLORA_SOURCE_DIR) / source);
        ASSERT_FALSE(text.empty()) << source;
        for (auto& name : row_names(text, std::regex("operation == \"([a-z_]+)\"")))
            routed.insert(name);
    }
    auto listed =
        without_duplicates(row_names(section(reference(), "## Operations of `project_service`"),
                                     std::regex("\n\\| \"([a-z_]+)\" \\|")));
    EXPECT_EQ(listed, routed);
}

} // namespace
} // namespace quillora::testing

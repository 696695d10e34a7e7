// The crash library itself (tests/support/crash_points.cpp): a mutation made through a path of one
// of the process's own descriptors (/proc/self/fd/N/...) counts where that descriptor's folder
// lies, as the history's writes through its held git folder are made.

#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <sys/wait.h>

namespace quillora {
namespace {

namespace fs = std::filesystem;

struct HeldFolderWrite {
    const char* name;
    // The folder the shell holds open as descriptor 3, relative to the test's folder.
    const char* held;
    // Whether a write through it is below the counted root ("root").
    bool counted;
};

void PrintTo(const HeldFolderWrite& write, std::ostream* out) {
    *out << write.name;
}

class CrashPointsThroughDescriptor : public ::testing::TestWithParam<HeldFolderWrite> {};

TEST_P(CrashPointsThroughDescriptor, AWriteThroughAHeldFolderCountsWhereTheFolderLies) {
    const auto& write = GetParam();
    testing::TempDir folder;
    auto base = fs::canonical(folder.path());
    fs::create_directories(base / "root/inside");
    fs::create_directories(base / "outside");
    fs::create_directories(base / "root_beside");
    auto held = base / write.held;
    auto point = base / "point";
    // The shell's own redirection opens the file through its descriptor's path; the first counted
    // mutation ends it.
    std::string command = "LD_PRELOAD='" + std::string(QUILLORA_CRASH_POINTS_PATH) +
                          "' QUILLORA_CRASH_ROOT='" + (base / "root").string() +
                          "' QUILLORA_CRASH_AT=1 QUILLORA_CRASH_POINT_FILE='" + point.string() +
                          "' /bin/sh -c 'exec 3<\"" + held.string() +
                          "\" && echo made > /proc/self/fd/3/made'";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << command;
    if (write.counted) {
        EXPECT_EQ(WEXITSTATUS(status), 137);
        EXPECT_FALSE(fs::exists(held / "made"));
        EXPECT_EQ(testing::read_text(point), "1 open " + (held / "made").string() + "\n");
    } else {
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(testing::read_text(held / "made"), "made\n");
        EXPECT_FALSE(fs::exists(point));
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, CrashPointsThroughDescriptor,
                         ::testing::Values(HeldFolderWrite{"below_the_root", "root/inside", true},
                                           HeldFolderWrite{"the_root_itself", "root", true},
                                           HeldFolderWrite{"outside_the_root", "outside", false},
                                           HeldFolderWrite{
                                               "beside_the_root_with_its_name_as_prefix",
                                               "root_beside", false}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace quillora

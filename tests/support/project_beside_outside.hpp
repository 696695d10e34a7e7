#pragma once

#include "core/projects/project.hpp"
#include "tests/support/test_support.hpp"

#include <filesystem>
#include <map>
#include <string>

namespace quillora::testing {

// A backend, the folder of a project to register and an outside tree beside it that no command
// may read into an answer, write or remove: what the fixtures of the link and swap tests hold.
// The fixture lays out `root` and `outside`, registers `root` as `project`, then notes
// `outside_before` (tree_snapshot) to compare at the end.
struct ProjectBesideOutside {
    TempDir temp;
    TestBackend test{temp / "backend"};
    std::filesystem::path root = temp / "project";
    std::filesystem::path outside = temp / "outside";
    Project project;
    std::map<std::string, std::string> outside_before;
};

} // namespace quillora::testing

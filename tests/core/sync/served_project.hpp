#pragma once

#include "tests/core/sync/sync_fixture.hpp"
#include "tests/support/test_support.hpp"

#include <filesystem>
#include <string>

namespace quillora::testing {

// Serves the web project `id`, called `name` and last modified at 5, whose one file "main.tex"
// holds "server"; its source folder and zip are made in `dir`.
inline void serve_one_file_project(FakeSyncServer& server, const std::filesystem::path& dir,
                                   const std::string& id, const std::string& name) {
    write_text(dir / "source/main.tex", "server");
    zip_folder(dir / "source", dir / "p.zip");
    server.add_project(id, name, 5, dir / "p.zip");
}

// The outside tree a linked or swapped project path leads to: a file and a sub-folder's file
// that no sync command may change or remove.
inline void write_outside_tree(const std::filesystem::path& outside) {
    write_text(outside / "keep-me.txt", "OUTSIDE");
    write_text(outside / "sub/inner.txt", "OUTSIDE");
}

} // namespace quillora::testing

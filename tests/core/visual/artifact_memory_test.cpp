// What a visual build holds of its main document and its SyncTeX file, every heap block counted.

#include "core/backend/counted_read.hpp"
#include "core/latex/synctex_source.hpp"
#include "core/visual/artifact_build.hpp"
#include "core/visual/artifact_store.hpp"
#include "platform/runtime/counted_growth.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "tests/core/visual/visual_test_support.hpp"
#include "tests/support/counted_heap.hpp"
#include "tests/support/stated_whole.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr std::size_t k_mib = std::size_t{1} << 20;

// A file of `size` zero bytes that takes no room on disk.
void write_sparse(const fs::path& path, std::uintmax_t size) {
    std::ofstream(path, std::ios::binary).close();
    fs::resize_file(path, size);
}

// A SyncTeX file is refused by its size before a byte of it is read: past what its text may hold,
// or past what the program may hold at all (then by name).
TEST(VisualBuildMemory, ASyncTexFileTooLargeIsRefusedBeforeItIsRead) {
    struct Case {
        const char* name;
        std::uintmax_t size;
        std::size_t whole; // 0: none stated
        bool past_whole;
    };
    const Case cases[] = {
        {"past the text's limit", synctex::k_max_synctex_text + 1, 0, false},
        {"past the stated whole", 64 * k_mib, 16 * k_mib, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directories(dir / "work");
        fs::create_directories(dir / "artifact");
        testing::write_text(dir / "work/main.tex", "x");
        auto synctex = dir / "work/main.synctex.gz";
        write_sparse(synctex, c.size);
        std::optional<testing::StatedWhole> whole;
        if (c.whole)
            whole.emplace(c.whole);
        const std::string expected =
            c.past_whole
                ? larger_than_whole(lossy_path_text(synctex), largest_counted_read(ReadCost::Text))
                : "Failed to read synctex.gz: " + std::string(synctex::k_synctex_too_large);
        Result<std::size_t> stored = 0u;
        auto heap = testing::measure_heap(
            [&] { stored = store_artifact_locations(dir / "artifact", dir / "work", "main.tex"); });
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error(), expected);
        EXPECT_LT(heap.peak, k_mib);
        EXPECT_FALSE(fs::exists(dir / "artifact/locations.json"));
        EXPECT_FALSE(fs::exists(dir / "artifact/output.synctex.gz"));
    }
}

// The main document is read once for the compile, as text: a large one is held one time over,
// not as its bytes and a text copied from them.
TEST(VisualBuildMemory, TheMainDocumentIsHeldOnceForTheCompile) {
    TempDir dir;
    testing::TestBackend test{dir.path()};
    fs::create_directories(dir / "tools");
    fs::create_symlink("/usr/bin/pdflatex", dir / "tools/pdflatex");
    fs::create_symlink("/usr/bin/bibtex", dir / "tools/bibtex");
    VisualBuildOptions options;
    options.preview.search = TexSearch{(dir / "tools").string(), {}};

    // The engine stops reading at the end of the document; the program reads the whole file.
    const std::size_t size = 8 * k_mib;
    std::string main = "\\documentclass{article}\n\\begin{document}\nLarge\n\\end{document}\n";
    const std::string comment = "% " + std::string(61, 'c') + "\n";
    while (main.size() < size)
        main += comment;
    Result<std::string> id = failure("not captured");
    {
        BuildInputs inputs{{"main.tex", testing::bytes_of(main)}};
        std::string().swap(main);
        id = capture_build_manifest(test.backend, testing::k_visual_key, "main.tex",
                                    std::move(inputs));
    }
    ASSERT_TRUE(id) << id.error();
    Status built;
    auto heap = testing::measure_heap(
        [&] { built = build_visual_review(test.backend, testing::k_visual_key, *id, options); });
    ASSERT_TRUE(built) << built.error();
    EXPECT_TRUE(fs::exists(test.backend->data / "visual-reviews" / testing::k_visual_key / *id /
                           "output.pdf"));
    EXPECT_LT(heap.peak, size + size / 2);
}

} // namespace
} // namespace quillora

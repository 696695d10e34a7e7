/*
 * Compares the assets built into the program with the files in the source tree's dist directory,
 * and pins down which names the lookup accepts and which MIME types it gives.
 */
#include "shell/assets/embedded_assets.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

namespace quillora::testing {
namespace {

TEST(EmbeddedAssets, HoldTheFrontEndFilesByteForByte) {
    for (const char* name : {"index.html", "quillora.js", "app.js", "style.css"}) {
        auto asset = find_embedded_asset(name);
        // Ends the test on a missing asset, because the next line dereferences the result.
        ASSERT_TRUE(asset) << name;
        std::string embedded(asset->bytes.begin(), asset->bytes.end());
        EXPECT_EQ(embedded, read_text(std::filesystem::path(QUILLORA_SOURCE_DIR) / "dist" / name))
            << name;
    }
    EXPECT_EQ(find_embedded_asset("/index.html")->mime_type, "text/html; charset=utf-8");
    EXPECT_EQ(find_embedded_asset("app.js")->mime_type, "text/javascript; charset=utf-8");
}

TEST(EmbeddedAssets, FindOnlyExactNames) {
    // One leading slash is accepted, as the test above shows, but "//index.html" and a bare "/"
    // must find nothing.
    for (const char* name : {"", "/", "missing.js", "../dist/index.html", "./index.html",
                             "INDEX.HTML", "index.html/", "//index.html"})
        EXPECT_FALSE(find_embedded_asset(name)) << name;
    EXPECT_EQ(mime_type_for("viewer.wasm"), "application/wasm");
    EXPECT_EQ(mime_type_for("archive.bin"), "application/octet-stream");
}

} // namespace
} // namespace quillora::testing

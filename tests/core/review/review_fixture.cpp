/*
 * Turns a list of review levels into nested JSON, each record holding the older one under
 * "previous". One template builds both forms, and a callback decides whether a content becomes the
 * id of a blob written to disk or an inline array of byte values. Building the stored form
 * therefore writes files as a side effect. Hashes for blobs and revisions come from an external
 * command run on a temporary file.
 */
#include "tests/core/review/review_fixture.hpp"

#include <algorithm>
#include <cstdio>
#include <gtest/gtest.h>

namespace quillora::testing {

namespace fs = std::filesystem;

std::string sha1sum_file(const fs::path& path) {
    // The path reaches the shell in single quotes: spaces are fine, but it must contain no single
    // quote itself.
    std::string command = "sha1sum '" + path.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    char line[256] = {};
    std::string output;
    while (pipe && std::fgets(line, sizeof line, pipe))
        output += line;
    if (pipe)
        ::pclose(pipe);
    // The hash is the first 40 hex digits, and the file name follows it. If the command gave no
    // output, the result is an empty string.
    return output.substr(0, 40);
}

std::string sha1sum_of(const std::string& text) {
    TempDir dir;
    auto file = dir / "content";
    write_text(file, text);
    return sha1sum_file(file);
}

std::string write_blob(const fs::path& folder, const std::string& text) {
    auto id = sha1sum_of(text);
    fs::create_directories(folder);
    write_text(folder / id, text);
    return id;
}

namespace {

OrderedJson byte_array(const std::string& text) {
    OrderedJson bytes = OrderedJson::array();
    // Read as unsigned, so byte 0xFF becomes 255 and not -1 where char is signed.
    for (unsigned char c : text)
        bytes.push_back(static_cast<int>(c));
    return bytes;
}

} // namespace

// The levels from the bottom of the chain up; `content` writes one file's content.
template <class Content>
OrderedJson review_chain_json(const std::string& project_id, const std::vector<ReviewLevel>& levels,
                              bool stored, Content content) {
    OrderedJson result = nullptr;
    // For {top, earlier} the first round builds `earlier`, the second wraps it as the "previous"
    // of `top`. An empty list gives null.
    for (auto level = levels.rbegin(); level != levels.rend(); ++level) {
        OrderedJson record = OrderedJson::object();
        if (stored)
            record["formatVersion"] = 1;
        record["projectId"] = project_id;
        record["active"] = level->active;
        record["historyPrompts"] = level->prompts;
        record["historyId"] = level->history_id;
        record["visual"] = level->visual;
        for (const auto* side : {&level->before, &level->after}) {
            OrderedJson files = OrderedJson::object();
            for (const auto& [path, text] : *side)
                files[path] = content(text);
            record[side == &level->before ? "before" : "after"] = files;
        }
        // At the bottom level the stored form writes "previous" as null, while the inline form
        // leaves the key out.
        if (stored || !result.is_null())
            record["previous"] = result;
        result = record;
    }
    return result;
}

OrderedJson stored_review_json(const fs::path& file, const std::string& project_id,
                               const std::vector<ReviewLevel>& levels) {
    auto folder = file;
    // review-x.json gets its blobs in review-x.blobs.
    folder.replace_extension("blobs");
    return review_chain_json(project_id, levels, true,
                             [&](const std::string& text) { return write_blob(folder, text); });
}

OrderedJson plain_review_json(const std::string& project_id,
                              const std::vector<ReviewLevel>& levels) {
    return review_chain_json(project_id, levels, false, byte_array);
}

fs::path write_stored_review(const fs::path& data, const std::string& project_id,
                             const std::vector<ReviewLevel>& levels) {
    auto file = data / ("review-" + project_id + ".json");
    write_text(file, stored_review_json(file, project_id, levels).dump(2));
    return file;
}

std::string revision_of(const std::string& project_id, const ReviewLevel& level,
                        const std::vector<std::string>& extra) {
    std::string bytes;
    auto length = [&](std::uint64_t value) {
        // Lowest byte first on any host: 258 gives 02 01 and six zero bytes.
        for (int i = 0; i < 8; ++i)
            bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    // The length keeps neighbours apart: "ab", "c" and "a", "bc" would otherwise give the same
    // bytes.
    auto field = [&](const std::string& text) {
        length(text.size());
        bytes += text;
    };
    field(project_id);
    field(level.history_id);
    for (const auto* side : {&level.before, &level.after}) {
        // The file count marks where one side ends, and the map yields paths sorted, so insertion
        // order does not affect the hash.
        length(side->size());
        for (const auto& [path, text] : *side) {
            field(path);
            field(text);
        }
    }
    for (const auto& text : extra)
        field(text);
    return sha1sum_of(bytes);
}

std::vector<std::string> blob_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // With the error code, a missing folder gives an empty list instead of throwing.
    for (const auto& entry : fs::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    // Directory order is unspecified, so sorting makes the names comparable.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace quillora::testing

#pragma once

// Review files written by hand, the way an earlier run would have left them: blobs named by the
// `sha1sum` program, JSON written field by field here rather than by the code under test.

#include "platform/json/json_store.hpp"
#include "tests/support/test_support.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace quillora::testing {

// The SHA-1 of the file at `path` as `sha1sum` prints it.
std::string sha1sum_file(const std::filesystem::path& path);
// The SHA-1 of `text` as `sha1sum` prints it.
std::string sha1sum_of(const std::string& text);

// Writes `text` as a blob of `folder` (named by sha1sum) and returns its id.
std::string write_blob(const std::filesystem::path& folder, const std::string& text);

// One level of a hand-written review: path to text, none for a missing side.
struct ReviewLevel {
    std::map<std::string, std::string> before;
    std::map<std::string, std::string> after;
    bool active = false;
    std::string history_id;
    Json prompts = Json::array();
    Json visual = nullptr;
};

// The stored form (blob ids, "formatVersion" 1 at each level) of `levels` (top first), blobs
// written beside `file`.
OrderedJson stored_review_json(const std::filesystem::path& file, const std::string& project_id,
                               const std::vector<ReviewLevel>& levels);

// The older inline form of `levels` (top first).
OrderedJson plain_review_json(const std::string& project_id,
                              const std::vector<ReviewLevel>& levels);

// "review-<id>.json" in `data`, in the stored form.
std::filesystem::path write_stored_review(const std::filesystem::path& data,
                                          const std::string& project_id,
                                          const std::vector<ReviewLevel>& levels);

// The review revision of one level, the formula written out independently: length-prefixed
// fields (64-bit little-endian lengths) fed to SHA-1.
std::string revision_of(const std::string& project_id, const ReviewLevel& level,
                        const std::vector<std::string>& extra = {});

// The names of the files in the blob folder.
std::vector<std::string> blob_names(const std::filesystem::path& folder);

} // namespace quillora::testing

#pragma once

#include "core/visual/visual_review.hpp"
#include "platform/hash.hpp"
#include "platform/json/byte_array.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillora {

// Project-relative path ("/" separators) to the file's bytes, ordered by the path's bytes; a file
// missing on one side has no entry.
using FileMap = std::map<std::string, Bytes>;

// The longest `previous` chain a review may have, counting the review itself. Longer chains are
// refused on reading and on writing with k_review_chain_too_deep.
inline constexpr std::size_t k_max_review_chain = 1000;
inline constexpr const char* k_review_chain_too_deep = "Review chain too deep";

// The files of a project before and after an agent's work, with the earlier review it continues.
// Copies are deep (the whole chain). Not thread-safe; values are owned by one caller at a time.
struct Review {
    std::string project_id;
    bool active = false;
    std::vector<std::string> history_prompts;
    std::string history_id;
    std::optional<VisualReview> visual;
    FileMap before;
    FileMap after;
    std::unique_ptr<Review> previous;

    Review() = default;
    Review(const Review& other);
    Review& operator=(const Review& other);
    Review(Review&&) noexcept = default;
    Review& operator=(Review&&) noexcept = default;
    ~Review();
};

// A deep copy, the whole chain included.
Review clone_review(const Review& review);

// The number of reviews in the chain, the review itself included.
std::size_t review_chain_length(const Review& review);

// Whether `path` differs between the two maps: on one side only, or on both with other bytes.
bool path_changed(const FileMap& before, const FileMap& after, const std::string& path);

// Every path of both maps, in path order, each once.
std::vector<std::string> union_paths(const FileMap& before, const FileMap& after);

// The review revision made a field at a time, for a review whose contents are read as streams:
// each length is eight bytes, least significant first; a field is its length, then its bytes; a
// file map is its size, then each path and content as fields. A content may be fed in pieces
// once its length has been fed.
class ReviewRevisionDigest {
  public:
    void length(std::uint64_t value);
    void bytes(const void* data, std::size_t size) { m_stream.update(data, size); }
    void field(const void* data, std::size_t size) {
        length(size);
        bytes(data, size);
    }
    void field(const std::string& text) { field(text.data(), text.size()); }
    void map(const FileMap& files);
    // The 40 hex digits; the digest is spent afterwards.
    std::string hex() { return m_stream.finish_hex(); }

  private:
    Sha1Stream m_stream;
};

// The review revision: 40 hex digits fingerprinting the project, the identity and the contents of
// the review's top level, followed by the `extra` texts.
std::string review_revision(const Review& review, const std::vector<std::string>& extra = {});

} // namespace quillora

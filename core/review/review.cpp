/*
 * Carries the value operations of a review chain, the comparison and merging of its two file maps,
 * and its fingerprint. Copying, destroying and counting walk `previous` in loops. The fingerprint
 * puts a length before each text, so that neighbouring fields cannot run into each other.
 */
#include "core/review/review.hpp"

#include "platform/hash.hpp"

namespace quillora {

Review::Review(const Review& other)
    : project_id(other.project_id), active(other.active), history_prompts(other.history_prompts),
      history_id(other.history_id), visual(other.visual), before(other.before), after(other.after) {
    // Iterative, so that a long chain never deepens the stack.
    Review* tail = this;
    for (const Review* source = other.previous.get(); source; source = source->previous.get()) {
        tail->previous = std::make_unique<Review>();
        tail = tail->previous.get();
        // Copied field by field, since assigning the whole level would copy the rest of its chain
        // again. A new field of Review must be added here and in the initialiser list, or copies
        // lose it.
        tail->project_id = source->project_id;
        tail->active = source->active;
        tail->history_prompts = source->history_prompts;
        tail->history_id = source->history_id;
        tail->visual = source->visual;
        tail->before = source->before;
        tail->after = source->after;
    }
}

Review& Review::operator=(const Review& other) {
    // The copy is complete before the move replaces anything, so one that throws leaves this
    // review as it was.
    if (this != &other)
        *this = Review(other);
    return *this;
}

Review::~Review() {
    // Unlink the chain level by level instead of letting each level destroy the next.
    auto next = std::move(previous);
    // The move empties the old level's `previous` before that level is destroyed, so its own
    // destructor finds no chain.
    while (next)
        next = std::move(next->previous);
}

Review clone_review(const Review& review) {
    return Review(review);
}

std::size_t review_chain_length(const Review& review) {
    std::size_t length = 1;
    for (const Review* level = review.previous.get(); level; level = level->previous.get())
        ++length;
    return length;
}

bool path_changed(const FileMap& before, const FileMap& after, const std::string& path) {
    auto old_side = before.find(path);
    auto new_side = after.find(path);
    bool in_before = old_side != before.end();
    bool in_after = new_side != after.end();
    if (in_before != in_after)
        return true;
    if (!in_before)
        return false;
    return old_side->second.size() != new_side->second.size() ||
           old_side->second != new_side->second;
}

std::vector<std::string> union_paths(const FileMap& before, const FileMap& after) {
    std::vector<std::string> paths;
    paths.reserve(before.size() + after.size());
    auto left = before.begin();
    auto right = after.begin();
    while (left != before.end() || right != after.end()) {
        // Both maps are ordered by path: {a, c} and {b, c} give a from the left, b from the right,
        // then c once while both sides advance.
        if (right == after.end() || (left != before.end() && left->first < right->first)) {
            paths.push_back((left++)->first);
        } else if (left == before.end() || right->first < left->first) {
            paths.push_back((right++)->first);
        } else {
            paths.push_back(left->first);
            ++left;
            ++right;
        }
    }
    return paths;
}

void ReviewRevisionDigest::length(std::uint64_t value) {
    unsigned char encoded[8];
    // 258 is fed as 02 01 and six zero bytes, whatever the machine's byte order.
    for (int i = 0; i < 8; ++i)
        encoded[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xFF);
    m_stream.update(encoded, sizeof encoded);
}

void ReviewRevisionDigest::map(const FileMap& files) {
    // The count marks where a map ends: one file moved from `before` to `after` gives another
    // digest.
    length(files.size());
    for (const auto& [path, content] : files) {
        field(path);
        field(content.data(), content.size());
    }
}

// `active`, the prompts, `visual` and the `previous` chain are left out, so a caller that depends
// on them must test them itself.
std::string review_revision(const Review& review, const std::vector<std::string>& extra) {
    ReviewRevisionDigest digest;
    digest.field(review.project_id);
    digest.field(review.history_id);
    digest.map(review.before);
    digest.map(review.after);
    for (const auto& text : extra)
        digest.field(text);
    return digest.hex();
}

} // namespace quillora

/*
 * Answers whether a project is free to change from two sources in turn, its stored review file and
 * then its open proposals; the first one found settles the answer.
 */
#include "core/review/project_lock.hpp"

#include "core/proposals/proposal_store.hpp"
#include "core/review/review_file.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/text/lossy_utf8.hpp"

namespace quillora {

Status check_project_unlocked(const Backend& backend, std::string_view project_id) {
    auto review = TRY(review_file_path(backend, project_id));
    if (exists_following_links(review)) {
        // A pipe, socket or device there locks too, and the answer names it.
        auto info = file_info_if_present(review, Links::Follow);
        // A failed or empty look at the file only loses the longer wording; the project is refused
        // either way.
        if (info && *info && (*info)->type == EntryType::Other)
            return failure(std::string(k_project_locked_message) + ": " + lossy_path_text(review) +
                           " is not a regular file");
        return failure(k_project_locked_message);
    }
    if (TRY(has_open_proposals(backend, project_id)))
        return failure(k_project_locked_message);
    return {};
}

} // namespace quillora

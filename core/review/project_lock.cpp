#include "core/review/project_lock.hpp"

#include "core/proposals/proposal_store.hpp"
#include "core/review/review_file.hpp"
#include "platform/fs/file_status.hpp"

namespace quillora {

Status check_project_unlocked(const Backend& backend, std::string_view project_id) {
    auto review = TRY(review_file_path(backend, project_id));
    if (exists_following_links(review))
        return failure(k_project_locked_message);
    if (TRY(has_open_proposals(backend, project_id)))
        return failure(k_project_locked_message);
    return {};
}

} // namespace quillora

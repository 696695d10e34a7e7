#include "core/proposals/proposal_store.hpp"

#include "core/backend/state_store.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/folders.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/uuid.hpp"


namespace quillora {

Result<std::filesystem::path> proposals_root(const Backend& backend) {
    auto root = TRY(data_folder(backend)) / "proposals";
    TRY(create_folders(root));
    return root;
}

Result<std::filesystem::path> proposal_dir(const Backend& backend, std::string_view proposal_id) {
    TRY(parse_uuid(proposal_id));
    return TRY(proposals_root(backend)) / std::string(proposal_id);
}

Result<Proposal> load_proposal_state(const Backend& backend, std::string_view proposal_id) {
    auto folder = TRY(proposal_dir(backend, proposal_id));
    auto text = TRY(read_file_text(folder / "state.json"));
    return deserialize_proposal(text);
}

Result<std::vector<Proposal>> list_proposals(const Backend& backend, std::string_view project_id) {
    auto root = TRY(proposals_root(backend));
    auto folder = TRY(Folder::open(root));
    std::vector<Proposal> open;
    for (;;) {
        auto entry = TRY(folder.next());
        if (!entry)
            break;
        std::string_view name = entry->name_view();
        if (!exists_following_links(root / entry->name / "state.json"))
            continue;
        auto proposal = TRY(load_proposal_state(backend, lossy_utf8(name)));
        if (proposal.project_id == project_id && !is_closed_proposal_state(proposal.state))
            open.push_back(std::move(proposal));
    }
    return open;
}

Result<bool> has_open_proposals(const Backend& backend, std::string_view project_id) {
    auto open = TRY(list_proposals(backend, project_id));
    return !open.empty();
}

} // namespace quillora

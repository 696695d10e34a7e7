#include "core/proposals/proposal_store.hpp"

#include "core/backend/state_store.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/uuid.hpp"

#include <cerrno>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>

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
    auto folder = TRY(FolderReader::open(root));
    std::vector<Proposal> open;
    for (;;) {
        const dirent* entry = TRY(folder.next());
        if (!entry)
            break;
        std::string_view name = entry->d_name;
        struct stat status;
        if (::stat((root / entry->d_name / "state.json").c_str(), &status) != 0)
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

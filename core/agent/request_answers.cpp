/*
 * Decides whether an answer to a request from the agent may be sent, and sends it when it may.
 * codex_respond looks the kept request up by its id, answer_scope works out which proposal
 * workspace and announced file paths apply to its thread, and check_agent_answer judges the answer
 * against that scope. Paths go through check_workspace_path, which compares components and then
 * hands the remainder to resolve_project_path. The pending requests and the announced file changes
 * live on the agent connection, each behind its own lock, held just for the lookup or the removal.
 */
#include "core/agent/request_answers.hpp"

#include "core/agent/agent_connection.hpp"
#include "core/agent/sessions.hpp"
#include "core/backend/lifecycle.hpp"
#include "core/backend/start_up_waits.hpp"
#include "core/projects/project_paths.hpp"
#include "core/proposals/file_changes.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/proposals/thread_proposals.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <cctype>
#include <vector>

namespace quillora {

using nlohmann::json;

namespace {

constexpr const char* k_outside_workspace = "Proposal agents cannot write outside their workspace";
constexpr const char* k_persistent = "Persistent approval amendments are unavailable in isolated "
                                     "proposals";
// The same refusal for a thread that no proposal holds.
constexpr const char* k_persistent_anywhere = "Persistent approval amendments are unavailable";

// The result points into `value`, so it is good only while that JSON stays alive and unchanged. A
// null pointer means that the key is absent or `value` is no object; a key holding JSON null gives
// a non-null pointer, and callers have to tell the two apart.
const json* member(const json& value, const char* key) {
    if (!value.is_object())
        return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

struct Component {
    std::string text;
    std::size_t end; // offset just after it in the original text
};

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// The components of a path; a leading separator counts as a root component "/".
std::vector<Component> components_of(std::string_view path) {
    // For example "/a//./b/" gives "/", "a", "b", and "C:\x" gives "C:", "x". A ".." is kept as an
    // ordinary component, not folded.
    std::vector<Component> parts;
    std::size_t at = 0;
    if (!path.empty() && is_separator(path.front()))
        parts.push_back({"/", 1});
    while (at < path.size()) {
        while (at < path.size() && is_separator(path[at]))
            ++at;
        std::size_t start = at;
        while (at < path.size() && !is_separator(path[at]))
            ++at;
        if (at > start && path.substr(start, at - start) != ".")
            parts.push_back({std::string(path.substr(start, at - start)), at});
    }
    return parts;
}

// The cast matters: std::isalpha and std::tolower are undefined for a negative char, which a byte
// of a non-ASCII path can be.
bool is_drive(const std::string& text) {
    return text.size() == 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

// `first` marks a position where a drive may stand; there "C:" equals "c:". Anything else must
// match byte for byte.
bool same_component(const std::string& left, const std::string& right, bool first) {
    if (first && is_drive(left) && is_drive(right))
        return std::tolower(static_cast<unsigned char>(left[0])) ==
               std::tolower(static_cast<unsigned char>(right[0]));
    return left == right;
}

// The permission checks of an answer to "item/permissions/requestApproval".
Status check_permissions(const json& answer, const AnswerScope& scope) {
    // A missing scope is refused like a wrong one, so the answer has to say "turn" explicitly.
    const json* answer_scope = member(answer, "scope");
    if (!answer_scope || *answer_scope != "turn")
        return failure("Proposal permissions must be limited to the current turn");
    const json* permissions = member(answer, "permissions");
    if (!permissions || !permissions->is_object())
        return failure("Invalid permissions");
    // Unknown keys are refused rather than dropped, because codex_respond passes the answer on
    // unaltered and an ignored key would still reach the agent.
    for (const auto& [key, value] : permissions->items())
        if (key != "fileSystem" && key != "file_system" && key != "network")
            return failure("Unsupported permission expansion for an isolated proposal");
    const json* file_system = member(*permissions, "fileSystem");
    if (!file_system)
        file_system = member(*permissions, "file_system");
    if (!file_system)
        return {};
    if (!file_system->is_object())
        return failure("Invalid filesystem permissions");
    for (const auto& [key, value] : file_system->items())
        if (key != "read" && key != "write" && key != "writableRoots")
            return failure("Unsupported filesystem permission expansion for an isolated proposal");
    const json* write = member(*file_system, "write");
    if (!write)
        write = member(*file_system, "writableRoots");
    if (!write)
        return {};
    if (!write->is_array())
        return failure("Unscoped filesystem permissions are not allowed for proposals");
    // Without a workspace the first string entry is refused, so outside a proposal an empty list
    // is the only one that gets through here.
    for (const auto& path : *write) {
        if (!path.is_string())
            return failure("Invalid permission path");
        if (!scope.workspace)
            return failure(k_outside_workspace);
        TRY(check_workspace_path(path.get<std::string>(), *scope.workspace));
    }
    return {};
}

} // namespace

// A plain prefix test on the text would take "/w/pq/a" as lying in "/w/p"; by components, "pq"
// differs from "p" and the path is refused. An empty path, or a workspace without components, is
// refused too.
Status check_workspace_path(const std::string& path, const std::filesystem::path& workspace) {
    auto wanted = components_of(path);
    auto root = components_of(workspace.string());
    if (root.empty() || wanted.size() < root.size())
        return failure(k_outside_workspace);
    // A drive sits at index 0 in "C:\p" and at index 1 in "/C:/p", where the root component comes
    // first. A ".." within this stretch does not match: "/w/../w/p" against "/w/p" stops at index
    // 2, ".." against "p".
    for (std::size_t i = 0; i < root.size(); ++i)
        if (!same_component(wanted[i].text, root[i].text,
                            i == 0 || (i == 1 && root[0].text == "/")))
            return failure(k_outside_workspace);
    // The path is the workspace itself, with nothing left to resolve.
    if (wanted.size() == root.size())
        return {};
    std::string_view rest = std::string_view(path).substr(root.back().end);
    while (!rest.empty() && is_separator(rest.front()))
        rest.remove_prefix(1);
    while (!rest.empty() && is_separator(rest.back()))
        rest.remove_suffix(1);
    if (!is_valid_utf8(rest))
        return failure("Invalid permission path");
    // Still needed after the comparison, which did not look at the components below the workspace,
    // ".." among them.
    TRY(resolve_project_path(workspace, rest));
    return {};
}

Status check_agent_answer(const json& request, const json& answer, const AnswerScope& scope) {
    const json* method = member(request, "method");
    if (method && *method == "item/permissions/requestApproval")
        TRY(check_permissions(answer, scope));
    // An absent or null decision passes, since permission answers carry "scope" and "permissions"
    // instead. An object or another non-string form is refused with or without a workspace.
    const json* decision = member(answer, "decision");
    if (decision && !decision->is_null() && !decision->is_string())
        return failure(scope.workspace ? k_persistent : k_persistent_anywhere);
    if (!decision || !decision->is_string())
        return {};
    const auto& text = decision->get_ref<const std::string&>();
    // The prefix covers both "accept" and "acceptForSession"; other texts skip the checks below.
    if (!text.starts_with("accept"))
        return {};
    if (scope.workspace && text == "acceptForSession")
        return failure(k_persistent);
    const json* params = member(request, "params");
    const json* grant_root = params ? member(*params, "grantRoot") : nullptr;
    if (grant_root && grant_root->is_string()) {
        if (!scope.workspace)
            return failure(k_outside_workspace);
        TRY(check_workspace_path(grant_root->get<std::string>(), *scope.workspace));
    }
    if (scope.workspace && method && *method == "item/fileChange/requestApproval") {
        // answer_scope leaves the set unset when the item is not on record. The acceptance is then
        // refused, as there are no paths to check it against.
        if (!scope.file_change_paths)
            return failure(k_outside_workspace);
        for (const auto& path : *scope.file_change_paths)
            TRY(check_workspace_path(path, *scope.workspace));
    }
    return {};
}

namespace {

// The scope of the request: the workspace of the running or repairing proposal of its thread.
Result<AnswerScope> answer_scope(const Backend& backend, AgentConnection& client,
                                 const json& request) {
    // The early returns hand back an empty scope rather than a failure; check_agent_answer then
    // refuses write roots but can still pass other answers.
    AnswerScope scope;
    const json* params = member(request, "params");
    const json* thread = params ? member(*params, "threadId") : nullptr;
    if (!thread || !thread->is_string())
        return scope;
    const auto& thread_id = thread->get_ref<const std::string&>();
    auto sessions = TRY(load_sessions(backend));
    const Session* session = nullptr;
    for (const auto& candidate : sessions) {
        if (candidate.id == thread_id) {
            session = &candidate;
            break;
        }
    }
    if (!session)
        return scope;
    // Its proposals as the project's own start-up steps (the replay of an interrupted
    // application) leave them.
    TRY(await_project_start_up(backend, session->project_id));
    auto proposals = TRY(list_proposals(backend, session->project_id));
    for (const auto& proposal : proposals) {
        if (proposal.thread_id == thread_id &&
            (proposal.state == "running" || proposal.state == "repairing")) {
            scope.workspace = TRY(proposal_files_dir(backend, proposal));
            break;
        }
    }
    if (!scope.workspace)
        return scope;
    const json* item = member(*params, "itemId");
    if (item && item->is_string()) {
        // Keyed by thread, then by item. The lock lasts to the end of this block, while the paths
        // are taken over.
        auto changes = TRY(client.file_changes.lock());
        auto in_thread = changes->find(thread_id);
        if (in_thread != changes->end()) {
            auto found = in_thread->second.find(item->get<std::string>());
            if (found != in_thread->second.end())
                scope.file_change_paths = found->second;
        }
    }
    return scope;
}

} // namespace

Status codex_respond(const Backend& backend, const json& id, const json& result) {
    auto operation = TRY(begin_operation(backend));
    auto client = TRY(start_app_server(backend));
    // The id's JSON text is the key, so the number 7 and the string "7" stay different requests:
    // the second keeps its quotation marks.
    auto key = id.dump();
    // Shared with the map, not copied: the request keeps its room while it is looked at.
    std::shared_ptr<const KeptAgentRequest> kept;
    {
        auto requests = TRY(client->server_requests.lock());
        auto found = requests->find(key);
        if (found == requests->end())
            return failure("Request already resolved");
        kept = found->second;
    }
    const json& request = kept->message;
    // Runs with the map's lock released, because answer_scope reads files and waits for the
    // project's start-up. `kept` keeps `request` valid meanwhile.
    auto scope = TRY(answer_scope(backend, *client, request));
    TRY(check_agent_answer(request, result, scope));
    {
        auto requests = TRY(client->server_requests.lock());
        // The entry goes before the message is written, so a failed write does not bring it back:
        // a later call with this id ends at "Request already resolved".
        requests->erase(key);
    }
    return write_agent_message(*client, json{{"id", id}, {"result", result}});
}

} // namespace quillora

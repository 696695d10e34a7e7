#include "core/agent/message_reader.hpp"

#include "core/agent/turn_bookkeeping.hpp"
#include "core/backend/answer_memory.hpp"
#include "platform/json/bounded_parse.hpp"
#include "platform/json/json_cursor.hpp"
#include "platform/json/json_release.hpp"
#include "platform/json/json_store.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <array>
#include <charconv>
#include <utility>
#include <vector>

namespace quillora {

using nlohmann::json;

namespace {

constexpr std::array k_kept_methods = {
    "item/commandExecution/requestApproval", "item/fileChange/requestApproval",
    "item/permissions/requestApproval",      "item/tool/requestUserInput",
    "mcpServer/elicitation/request",
};

const json* member(const json& value, const char* key) {
    if (!value.is_object())
        return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

const json* params_member(const json& message, const char* key) {
    const json* params = member(message, "params");
    return params ? member(*params, key) : nullptr;
}

std::optional<std::string> text_member(const json* value) {
    if (!value || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

// The id of a reply whose line was refused, read from the line without building its value: the
// line is an object whose "id" is an unsigned integer and that has no "method" member before
// the place where it cannot be read further.
std::optional<std::uint64_t> refused_reply_id(std::string_view line) {
    JsonCursor in(line);
    if (!in.begin_object(""))
        return std::nullopt;
    std::optional<std::uint64_t> id;
    std::string key;
    for (;;) {
        auto more = in.next_key(key, 16);
        if (!more)
            return std::nullopt;
        if (!*more)
            return id;
        if (key == "method")
            return std::nullopt;
        if (key == "id" && in.peek() == JsonCursor::Kind::Number) {
            bool is_float = false;
            auto text = in.number_text(is_float);
            if (!text)
                return std::nullopt;
            std::uint64_t number = 0;
            auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
            id.reset();
            if (!is_float && error == std::errc() && end == text->data() + text->size())
                id = number;
            continue;
        }
        // A member that cannot be scanned (nested too deep, not JSON) is where the line fails:
        // with an id before it and no method, it was meant as that reply.
        if (!in.skip_value())
            return id;
    }
}

// A reply that cannot be kept fails its request at once, rather than by its deadline.
void refuse_reply(AgentConnection& client, std::string_view line, const std::string& reason) {
    auto id = refused_reply_id(line);
    if (!id)
        return;
    auto pending = client.pending.lock();
    if (!pending)
        return;
    auto entry = (*pending)->find(*id);
    if (entry == (*pending)->end())
        return;
    auto sender = std::move(entry->second);
    (*pending)->erase(entry);
    sender.deliver(failure("Codex reply refused: " + reason));
}

void forward(const Backend& backend, json message) {
    (void)emit_codex_event(backend, std::move(message));
}

void refuse_request(AgentConnection& client, const Backend& backend, const json& message) {
    json refusal = {
        {"error", {{"code", -32601}, {"message", "Interaction not supported by Quillora"}}},
        {"id", message["id"]}};
    (void)write_agent_message(client, refusal);
    const json* method = member(message, "method");
    const json* thread = params_member(message, "threadId");
    json params = {{"method", method && method->is_string() ? *method : json("")},
                   {"threadId", thread ? *thread : json()}};
    forward(backend, json{{"method", "orvel/unsupportedRequest"}, {"params", std::move(params)}});
}

// Keeps a copy of the request, counted at once in the process's memory account for what the
// value it copies costs (`cost`), until the request is answered, resolved or its turn ends.
void keep_request(AgentConnection& client, const json& message, std::size_t cost) {
    auto kept = std::make_shared<KeptAgentRequest>();
    kept->room = MemoryAccount::process().count(cost, MemoryAccount::Kind::Value);
    kept->room.trim_when_released(std::size_t(64) << 20);
    kept->message = message;
    auto requests = client.server_requests.lock();
    if (requests)
        (**requests)[message["id"].dump()] = std::move(kept);
}

void note_turn_started(AgentConnection& client, const Backend& backend, const json& message) {
    auto thread = text_member(params_member(message, "threadId"));
    const json* turn = params_member(message, "turn");
    auto turn_id = turn ? text_member(member(*turn, "id")) : std::nullopt;
    if (!thread || !turn_id)
        return;
    {
        auto turns = client.turns.lock();
        if (turns)
            (**turns)[*thread] = *turn_id;
    }
    turn_started_bookkeeping(backend, *thread);
}

// Remembers the paths of a file-change item that a turn announces, so that an approval of that
// item can be checked against them.
void note_item_started(AgentConnection& client, const json& message) {
    auto thread = text_member(params_member(message, "threadId"));
    const json* item = params_member(message, "item");
    if (!thread || !item || text_member(member(*item, "type")) != "fileChange")
        return;
    auto item_id = text_member(member(*item, "id"));
    if (!item_id)
        return;
    std::set<std::string> paths;
    bool complete = true;
    if (const json* changes = member(*item, "changes"); changes && changes->is_array()) {
        for (const auto& change : *changes) {
            auto path = text_member(member(change, "path"));
            if (!path)
                complete = false;
            else
                paths.insert(*path);
        }
    } else {
        complete = false;
    }
    auto changes = client.file_changes.lock();
    if (!changes)
        return;
    if (complete)
        (**changes)[*thread][*item_id] = std::move(paths);
    else
        (**changes)[*thread].erase(*item_id);
}

void note_request_resolved(AgentConnection& client, const json& message) {
    const json* request_id = params_member(message, "requestId");
    auto key = request_id ? request_id->dump() : std::string("null");
    auto requests = client.server_requests.lock();
    if (requests)
        (*requests)->erase(key);
}

void note_turn_completed(AgentConnection& client, const json& message) {
    auto thread = text_member(params_member(message, "threadId"));
    if (!thread)
        return;
    if (auto turns = client.turns.lock())
        (*turns)->erase(*thread);
    if (auto requests = client.server_requests.lock())
        drop_thread_requests(**requests, *thread);
    if (auto changes = client.file_changes.lock())
        (*changes)->erase(*thread);
}

void handle_turn_completed(const Backend& backend, json message) {
    turn_completed_bookkeeping(backend, message);
    forward(backend, std::move(message));
}

void end_of_output(AgentConnection& client, const Backend& backend,
                   std::vector<Task<void>>& handlers, const std::string& cause) {
    (void)close_agent_client(client);
    for (auto& handler : handlers)
        (void)handler.join();
    handlers.clear();
    if (auto pending = client.pending.lock()) {
        auto waiting = std::exchange(**pending, {});
        for (auto& [id, sender] : waiting)
            sender.deliver(failure(cause));
    }
    connection_end_bookkeeping(backend);
    {
        auto slot = backend->agent.client_slot.lock();
        if (slot->get() == &client)
            slot->reset();
    }
    forward(backend, json{{"method", "connection/closed"}, {"params", json::object()}});
}

// The room of a line's value, handed on with the value: it goes once its last holder lets it go.
KeptWhileWritten handed_room(MemoryAccount::Charge& room) {
    if (room.bytes() == 0)
        return {};
    return std::make_shared<MemoryAccount::Charge>(std::move(room));
}

} // namespace

bool is_kept_agent_request(const std::string& method) {
    for (const char* kept : k_kept_methods)
        if (method == kept)
            return true;
    return false;
}

void drop_thread_requests(std::map<std::string, std::shared_ptr<const KeptAgentRequest>>& requests,
                          const std::string& thread_id) {
    std::erase_if(requests, [&](const auto& entry) {
        return text_member(params_member(entry.second->message, "threadId")) == thread_id;
    });
}

void read_agent_output(LineReader output, std::shared_ptr<AgentConnection> client,
                       Backend backend) {
    std::vector<Task<void>> handlers;
    ShutdownCheck shutdown = backend.shutdown_check();
    // What the requests still waiting at the end hear: the end of output, or a line past the
    // limit, after which the framing is lost.
    std::string cause = k_agent_exited;
    // What the reader's buffer holds beyond its first size, counted in the process's memory
    // before it grows (waiting for room before more of a long line is read) and for as long as
    // the buffer keeps it. It counts as a value, not an answer's room: the agent may stop
    // halfway through a line for as long as it likes, and the host's input and the answers do
    // not wait for it to go on as they wait for an answer to be written. A line that is whole
    // takes its room as an answer's, which it becomes.
    constexpr auto k_unfinished = MemoryAccount::Kind::Value;
    MemoryAccount::Charge buffer_room;
    // A line half read cannot be given up without losing the framing: its growth is never
    // refused, and as a value's room, which no other holder waits for, it waits for room as a
    // reservation holding nothing does.
    // The requests that wait for a reply lend it the room they hold (agent_request): every line
    // is read on the way to their replies, so its room looks past theirs.
    constexpr auto k_lent = MemoryAccount::LentRoom::LookedPast;
    output.on_growth([&](std::size_t bytes) {
        return bool(reserve_more_memory(shutdown, buffer_room, bytes, "the agent's line",
                                        MemoryAccount::Conflict::Outwait, k_unfinished, k_lent));
    });
    // The room of the line being dealt with: its text and then its value. Handed on with a value
    // that outlives its turn of the loop; otherwise given back once the line has been dealt
    // with, however its turn ends, after the line itself has gone.
    MemoryAccount::Charge line_room;
    struct RoomGoes {
        MemoryAccount::Charge& room;
        ~RoomGoes() { room.release(); }
    };
    for (;;) {
        RoomGoes room_goes{line_room};
        auto line = output.next_line();
        // What the buffer gave up went with the line (a line that took the grown buffer) or back
        // to the allocator: the line's room is taken from it, up to what the line holds, and
        // the buffer keeps room for what it still holds.
        if (std::size_t kept = output.kept_bytes(); buffer_room.bytes() > kept) {
            // What the buffer keeps is counted before the room that stood for it is handed on.
            auto still_kept = MemoryAccount::process().count(kept, k_unfinished);
            line_room = std::exchange(buffer_room, std::move(still_kept));
            if (line)
                line_room.shrink_to(*line ? (*line)->capacity() : 0);
            else
                line_room.release();
            line_room.count_as(MemoryAccount::Kind::Answer);
        }
        if (!line) {
            if (line.error().starts_with("line longer than"))
                cause = std::string(k_agent_disconnected) + ": " + line.error();
            else if (line.error().starts_with(LineReader::k_no_room))
                cause = k_shutting_down; // the room for a line is refused only then
            break;
        }
        // The end of output ends the connection; a program that is being killed is not read
        // further.
        if (!*line || client->killing || !is_valid_utf8(**line))
            break;
        std::erase_if(handlers, [](const Task<void>& handler) { return handler.is_finished(); });
        // The line's value is held within room of the process's memory too, reserved before it
        // is built beside the line; while other work holds it, the reader waits.
        std::size_t room = peer_json_room((*line)->size(), k_agent_line_value_bytes);
        if (room > line_room.bytes()) {
            auto taken = reserve_more_memory(shutdown, line_room, room - line_room.bytes(),
                                             "the agent's message", MemoryAccount::Conflict::Refuse,
                                             MemoryAccount::Kind::Answer, k_lent);
            if (!taken) {
                // Refused beside another holder of room that waits: its request fails with the
                // cause; at the shutdown the line is not read.
                if (taken.error() != k_shutting_down)
                    refuse_reply(*client, **line, taken.error());
                continue;
            }
        }
        std::string_view text = **line;
        // The byte-order mark that some writers put first.
        if (text.starts_with("\xEF\xBB\xBF"))
            text.remove_prefix(3);
        auto parsed =
            parse_json_within(text, ParseBudget{peer_value_bound(k_agent_line_value_bytes)},
                              ArgsByteLists::AsArrays, DuplicateKeys::LastWins);
        if (!parsed) {
            // A reply dropped for its cost or its form fails its request at once, with the cause.
            refuse_reply(*client, **line, parsed.error());
            continue;
        }
        std::string().swap(**line);
        // The text has gone: the room stands for the value alone from here.
        line_room.shrink_to(parsed->cost);
        json message = std::move(parsed->value);
        // A large message is dropped without allocating, whichever way this turn ends.
        ReleaseOnExit release(message);
        const json* method = member(message, "method");
        if (!method) {
            // The result's room goes with it to its requester, who keeps it while it holds it.
            std::size_t room_bytes = line_room.bytes();
            complete_agent_request(*client, std::move(message), handed_room(line_room), room_bytes);
            continue;
        }
        std::string method_text = method->is_string() ? method->get<std::string>() : "";
        if (member(message, "id")) {
            if (!method->is_string() || !is_kept_agent_request(method_text)) {
                refuse_request(*client, backend, message);
                continue;
            }
            keep_request(*client, message, line_room.bytes());
        }
        if (method_text == "turn/started") {
            note_turn_started(*client, backend, message);
        } else if (method_text == "item/started") {
            note_item_started(*client, message);
        } else if (method_text == "serverRequest/resolved") {
            note_request_resolved(*client, message);
        } else if (method_text == "turn/completed" && !member(message, "id")) {
            note_turn_completed(*client, message);
            // The handler holds the message, and its room with it, until it is done.
            handlers.push_back(spawn(
                [backend, message = std::move(message), room = handed_room(line_room)]() mutable {
                    handle_turn_completed(backend, std::move(message));
                    room.reset();
                }));
            continue;
        }
        forward(backend, std::move(message));
    }
    end_of_output(*client, backend, handlers, cause);
}

} // namespace quillora

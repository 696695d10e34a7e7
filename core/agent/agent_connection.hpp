#pragma once

#include "core/agent/agent_reply.hpp"
#include "core/agent/agent_state.hpp"
#include "core/backend/backend.hpp"
#include "platform/process/piped_child.hpp"
#include "platform/runtime/async_mutex.hpp"
#include "platform/runtime/memory_account.hpp"
#include "platform/runtime/poison_mutex.hpp"
#include "platform/runtime/watch.hpp"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quillora {

inline constexpr const char* k_agent_timed_out = "Codex request timed out; check the session "
                                                 "before retrying";
inline constexpr const char* k_agent_shutting_down = "Codex disconnected: backend is shutting down";
inline constexpr const char* k_agent_disconnected = "Codex disconnected";
inline constexpr const char* k_agent_exited = "Codex process exited";

// The receiving end of one request's reply: a value, a failure text, or closed without either.
struct ReplyChannel {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<Result<AgentReply>> outcome;
    // The room of an error reply's text (a value's room travels in the value): held with the
    // text until the requester has taken it.
    KeptWhileWritten failure_room;
    bool closed = false;
    bool woken = false;    // the shutdown signal arrived
    bool gave_way = false; // the room the request lends its reply was asked back
    // The room the requester lends its reply (agent_request's `held_room`), until the reply is
    // handed over, the channel closes or the request returns.
    std::optional<MemoryAccount::Lent> lent;
    // Takes the lent room out under the lock, to be given back once the lock is let go.
    [[nodiscard]] std::optional<MemoryAccount::Lent> take_lent();
};

// A request of the agent kept for the front end's answer, and the room its value holds in the
// process's memory account, given back when the last holder lets it go.
struct KeptAgentRequest {
    nlohmann::json message;
    MemoryAccount::Charge room;
};

// The sending end, kept in `pending`; closes the channel when released without delivering.
class ReplySender {
  public:
    explicit ReplySender(std::shared_ptr<ReplyChannel> channel) : m_channel(std::move(channel)) {}
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&&) noexcept = default;
    ~ReplySender();
    // Hands `outcome` over, a value with the room it holds (kept until the requester lets it go);
    // a failure with `failure_room`, the room its text holds, kept until the requester returns it.
    void deliver(Result<AgentReply> outcome, KeptWhileWritten failure_room = {});

  private:
    std::shared_ptr<ReplyChannel> m_channel;
};

// One started agent program and what is known of its conversation. Shared by the backend's
// connection slot, the reader task and every caller using it; every field is safe for concurrent
// use through its own lock. The maps are each held for one operation at a time.
class AgentConnection final : public AgentClient {
  public:
    AgentConnection(WatchReceiver<bool> shutdown_signal, std::unique_ptr<PipedChild> process,
                    std::unique_ptr<PipeWriter> input, std::chrono::milliseconds request_timeout);

    // AgentClient, for the backend's shutdown: takes the running turns out, sends one request
    // within `deadline`, ends the program.
    Result<std::map<std::string, std::string>> running_turns() override;
    Result<nlohmann::json> request(const std::string& method, nlohmann::json params,
                                   std::chrono::steady_clock::time_point deadline) override;
    void terminate_and_wait() override;

    WatchReceiver<bool> shutdown;
    AsyncMutex<std::unique_ptr<PipeWriter>> stdin_pipe;
    AsyncMutex<std::unique_ptr<PipedChild>> child;
    PoisonMutex<std::map<std::uint64_t, ReplySender>> pending;
    // The agent's kept requests by the compact JSON text of their id, each with the room its
    // copy holds in the process's memory account.
    PoisonMutex<std::map<std::string, std::shared_ptr<const KeptAgentRequest>>> server_requests;
    // Running turns: thread id to turn id.
    PoisonMutex<std::map<std::string, std::string>> turns;
    // The file-change items announced in each thread's running turn: thread id to item id to
    // the item's `changes` paths. Kept from "item/started" until the turn ends.
    PoisonMutex<std::map<std::string, std::map<std::string, std::set<std::string>>>> file_changes;
    std::atomic<std::uint64_t> next_id{1};
    // Set when the program is about to be killed: what it wrote last is not read any more.
    std::atomic<bool> killing{false};
    // Set once the connection is being closed: its input is shut, so no new request may use it,
    // though its reader may not have taken it out of the backend's slot yet.
    std::atomic<bool> closing{false};
    const std::chrono::milliseconds request_timeout;
};

// The live connection, starting the agent program ("<codex> app-server --listen stdio://") and
// exchanging "initialize"/"initialized" when the slot is empty. The program's output is read in
// lines of at most 128 MiB; a longer line ends the connection like the end of its output. Starts
// are serialised by `start_lock`. Fails with the executable lookup's text, "Cannot start Codex:
// <cause>", or the initialisation's failure (the new program is then ended). Any thread; may block
// up to the request timeout.
[[nodiscard]] Result<std::shared_ptr<AgentConnection>> start_app_server(const Backend& backend);

// Sends one request and waits for its reply's result (null when it has none). Ends early with
// the timeout text (after the connection's request timeout from the write, or at `limit`), the
// shutdown text (the backend's shutdown signal, also when it was set before), "Codex
// disconnected" or "Codex process exited"; an error reply fails with its compact JSON text.
// Never retries. Any thread. The reply's value comes with the room it holds in the process's
// memory account: the caller keeps the room while it holds the value. An error reply's text
// keeps the room of its line until this returns it.
//
// `held_room`: the answers' room that the caller holds while it waits (the replies of its earlier
// requests), lent to the reply meanwhile (MemoryAccount::lend), so that the reader never waits
// for it to make room for that reply. Such a request is a holder of room that waits: it is not
// made when another holder of room waits already, and it gives way to one that cannot be refused
// which comes to wait meanwhile; both fail at once with k_agent_gave_way's text.
[[nodiscard]] Result<AgentReply>
agent_request(AgentConnection& client, std::string_view method, nlohmann::json params,
              std::optional<std::chrono::steady_clock::time_point> limit = std::nullopt,
              std::size_t held_room = 0);

// The failure of a request that holds room and may not wait for its reply beside another holder
// of room that waits: "<method>: <held> bytes held while waiting for the reply give way to other
// work that holds room and waits for more".
[[nodiscard]] std::string agent_request_gave_way(std::string_view method, std::size_t held);

// Writes one message as a compact JSON line under the input lock. Bounded by `deadline` (default:
// the request timeout from now); a write still waiting when the shutdown begins gives up with the
// shutdown text. A line cut short ends the program, since the framing is lost. Any thread.
[[nodiscard]] Status
write_agent_message(AgentConnection& client, const nlohmann::json& message,
                    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Hands a reply (a message without "method") to its waiting request, its result moved rather
// than copied, with `room`, the room the message holds in the process's memory account, which
// goes on with the result to the request (and goes back at once when the message is dropped);
// anything else is dropped. `room_bytes`: what `room` counts, told to the requester with it.
void complete_agent_request(AgentConnection& client, nlohmann::json message,
                            KeptWhileWritten room = {}, std::size_t room_bytes = 0);

// Ends the program's process group and waits for it; the system's text on failure. Does not
// touch the backend's slot. A program that does not exit by itself within a short grace after
// its input closes is killed, and its reader stops reading it.
[[nodiscard]] Status close_agent_client(AgentConnection& client);

// Reads and discards the program's error output until it ends.
void drain_agent_stderr(std::unique_ptr<PipeReader> pipe);

} // namespace quillora

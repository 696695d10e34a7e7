#include "core/agent/agent_connection.hpp"

#include "core/agent/agent_executable.hpp"
#include "core/agent/message_reader.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/process/executable_file.hpp"

#include <thread>

namespace quillora {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {
// How long a closed agent may take to exit by itself before it is killed.
constexpr auto k_close_grace = std::chrono::milliseconds(500);
// The longest line the program may write, far above any message it sends (a reply of 64 MiB
// included); a longer one ends the connection.
constexpr std::size_t k_max_line_bytes = std::size_t(128) << 20;
} // namespace

std::optional<MemoryAccount::Lent> ReplyChannel::take_lent() {
    std::optional<MemoryAccount::Lent> taken;
    std::lock_guard lock(mutex);
    if (lent)
        taken.emplace(std::move(*lent));
    lent.reset();
    return taken;
}

ReplySender::~ReplySender() {
    if (!m_channel)
        return;
    // The room lent to the reply goes back to its requester's count first (outside the lock).
    (void)m_channel->take_lent();
    {
        std::lock_guard lock(m_channel->mutex);
        m_channel->closed = true;
    }
    m_channel->ready.notify_all();
}

void ReplySender::deliver(Result<AgentReply> outcome, KeptWhileWritten failure_room) {
    auto channel = std::exchange(m_channel, nullptr);
    if (!channel)
        return;
    // Once the reply is handed over, its requester waits for nothing more of the reader's.
    (void)channel->take_lent();
    {
        std::lock_guard lock(channel->mutex);
        channel->outcome = std::move(outcome);
        channel->failure_room = std::move(failure_room);
    }
    channel->ready.notify_all();
}

AgentConnection::AgentConnection(WatchReceiver<bool> shutdown_signal,
                                 std::unique_ptr<PipedChild> process,
                                 std::unique_ptr<PipeWriter> input,
                                 std::chrono::milliseconds timeout)
    : shutdown(std::move(shutdown_signal)), stdin_pipe(std::move(input)), child(std::move(process)),
      request_timeout(timeout) {}

Result<std::map<std::string, std::string>> AgentConnection::running_turns() {
    auto locked = TRY(turns.lock());
    return std::exchange(*locked, {});
}

Result<json> AgentConnection::request(const std::string& method, json params,
                                      Clock::time_point deadline) {
    // Looked at for its outcome only, at shutdown: the value and its room go together.
    auto reply = TRY(agent_request(*this, method, std::move(params), deadline));
    return std::move(reply.value);
}

void AgentConnection::terminate_and_wait() {
    (void)close_agent_client(*this);
}

namespace {

std::string agent_command_failure(std::string_view cause) {
    return "Cannot start Codex: " + std::string(cause);
}

// The agent keeps its state in the folder CODEX_HOME names and exits at once, saying so only on
// its standard error, when that folder does not exist: the failure names it instead.
Status check_agent_home() {
    auto home = environment_variable("CODEX_HOME");
    if (!home || home->empty())
        return {};
    if (is_directory_following_links(*home))
        return {};
    return failure(
        agent_command_failure("its home folder does not exist: " + *home + " (CODEX_HOME)"));
}

} // namespace

Result<std::shared_ptr<AgentConnection>> start_app_server(const Backend& backend) {
    auto& agent = backend->agent;
    auto start_guard = agent.start_lock.lock();
    // A connection being closed is never handed out: its reader ends it (the sessions it ran end
    // as interrupted, the front end hears it closed) and then takes it out of the slot. The new
    // program starts once that is done, so that the end of the old one touches nothing of the
    // new; a reader that does not end within the bound leaves it to start all the same.
    const auto settled_by = Clock::now() + 4 * k_close_grace;
    for (;;) {
        std::shared_ptr<AgentConnection> live;
        {
            auto slot = agent.client_slot.lock();
            if (*slot)
                live = std::dynamic_pointer_cast<AgentConnection>(*slot);
        }
        if (!live)
            break;
        if (!live->closing)
            return live;
        if (Clock::now() >= settled_by)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto program = TRY(find_agent_executable(backend));
    TRY(check_agent_home());

    ChildSpec spec;
    spec.program = program;
    spec.args = {"app-server", "--listen", "stdio://"};
    auto started = PipedChild::start(spec);
    if (!started)
        return failure(agent_command_failure(started.error()));
    auto process = std::move(*started);
    auto output = process->take_stdout();
    if (!output)
        return failure("Missing stdout");
    auto errors = process->take_stderr();
    if (!errors)
        return failure("Missing stderr");
    auto input = process->take_stdin();
    if (!input)
        return failure("Missing stdin");

    auto client =
        std::make_shared<AgentConnection>(backend.subscribe_shutdown(), std::move(process),
                                          std::move(input), agent.limits.request_timeout);
    auto reader = spawn([output = std::move(output), client, backend]() mutable {
        read_agent_output(LineReader(std::move(output), 8192, k_max_line_bytes), std::move(client),
                          std::move(backend));
    });
    auto drain =
        spawn([errors = std::move(errors)]() mutable { drain_agent_stderr(std::move(errors)); });
    {
        auto tasks = agent.background_tasks.lock();
        if (!tasks)
            return failure(tasks.error());
        (*tasks)->push_back(std::move(reader));
        (*tasks)->push_back(std::move(drain));
    }

    json initialize_params = {
        {"capabilities", json::object()},
        {"clientInfo", {{"name", "quillora"}, {"title", "Quillora"}, {"version", "0.1.0"}}}};
    auto initialized = agent_request(*client, "initialize", std::move(initialize_params));
    if (!initialized) {
        (void)close_agent_client(*client);
        return failure(initialized.error());
    }
    TRY(write_agent_message(*client, json{{"method", "initialized"}}));

    auto slot = agent.client_slot.lock();
    *slot = client;
    return client;
}

Status write_agent_message(AgentConnection& client, const json& message,
                           std::optional<Clock::time_point> deadline) {
    std::string line;
    line.reserve(128);
    try {
        line = message.dump();
    } catch (const json::exception& error) {
        return failure(error.what());
    }
    line.push_back('\n');

    auto until = deadline.value_or(Clock::now() + client.request_timeout);
    // A write that starts after the shutdown began is bounded by its deadline alone; one that is
    // waiting when it begins gives up.
    const WatchReceiver<bool>* cancel =
        ShutdownCheck(client.shutdown).raised() ? nullptr : &client.shutdown;
    auto input = client.stdin_pipe.lock_until(until, cancel);
    if (!input)
        return failure(Clock::now() >= until ? k_agent_timed_out : k_agent_shutting_down);
    if (!**input)
        return failure(k_agent_disconnected);
    auto outcome = (**input)->write_all(line, until, cancel);
    using End = PipeWriter::Outcome::End;
    if (outcome.end == End::Written)
        return {};
    if (outcome.written > 0) {
        // The agent would read the rest of the line as part of the next one: end it, and its
        // reader cleans up when the output ends.
        (**input)->close();
        auto process = client.child.lock();
        if (*process)
            (*process)->kill_group();
    }
    switch (outcome.end) {
    case End::TimedOut:
        return failure(k_agent_timed_out);
    case End::Cancelled:
        return failure(k_agent_shutting_down);
    default:
        return failure(outcome.error);
    }
}

std::string agent_request_gave_way(std::string_view method, std::size_t held) {
    return std::string(method) + ": " + std::to_string(held) +
           " bytes held while waiting for the reply give way to other work that holds room and "
           "waits for more";
}

Result<AgentReply> agent_request(AgentConnection& client, std::string_view method, json params,
                                 std::optional<Clock::time_point> limit, std::size_t held_room) {
    auto channel = std::make_shared<ReplyChannel>();
    // Lent before the request goes (its reply may come at once), until the reply is handed over
    // or this returns.
    auto lent =
        MemoryAccount::process().lend(held_room, [weak = std::weak_ptr<ReplyChannel>(channel)] {
            auto channel = weak.lock();
            if (!channel)
                return;
            {
                std::lock_guard lock(channel->mutex);
                channel->gave_way = true;
            }
            channel->ready.notify_all();
        });
    if (!lent)
        return failure(agent_request_gave_way(method, held_room));
    {
        std::lock_guard lock(channel->mutex);
        channel->lent.emplace(std::move(*lent));
    }
    struct LendEnds {
        ReplyChannel& channel;
        ~LendEnds() { (void)channel.take_lent(); }
    } lend_ends{*channel};
    std::uint64_t id = client.next_id.fetch_add(1);
    {
        auto pending = TRY(client.pending.lock());
        pending->insert_or_assign(id, ReplySender(channel));
    }
    json message = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    auto write_deadline = limit.value_or(Clock::now() + client.request_timeout);
    if (auto written = write_agent_message(client, message, write_deadline); !written) {
        auto pending = TRY(client.pending.lock());
        pending->erase(id);
        return failure(written.error());
    }
    auto deadline = Clock::now() + client.request_timeout;
    if (limit && *limit < deadline)
        deadline = *limit;

    auto listener = client.shutdown.listen([channel] {
        {
            std::lock_guard lock(channel->mutex);
            channel->woken = true;
        }
        channel->ready.notify_all();
    });
    bool shutting_down = ShutdownCheck(client.shutdown).raised();
    std::optional<Result<AgentReply>> outcome;
    // An error reply's text keeps the room of its line until it is returned.
    KeptWhileWritten failure_room;
    bool closed = false;
    bool timed_out = false;
    bool gave_way = false;
    {
        std::unique_lock lock(channel->mutex);
        auto done = [&] {
            return channel->outcome || channel->closed || channel->woken || channel->gave_way ||
                   shutting_down;
        };
        timed_out = !channel->ready.wait_until(lock, deadline, done);
        if (channel->outcome)
            outcome = std::move(channel->outcome);
        failure_room = std::move(channel->failure_room);
        closed = channel->closed;
        gave_way = channel->gave_way;
    }
    {
        auto pending = TRY(client.pending.lock());
        pending->erase(id);
    }
    if (outcome)
        return std::move(*outcome);
    if (closed)
        return failure(k_agent_disconnected);
    if (gave_way)
        return failure(agent_request_gave_way(method, held_room));
    if (timed_out)
        return failure(k_agent_timed_out);
    return failure(k_agent_shutting_down);
}

void complete_agent_request(AgentConnection& client, json message, KeptWhileWritten room,
                            std::size_t room_bytes) {
    if (!message.is_object())
        return;
    auto found = message.find("id");
    if (found == message.end() || !found->is_number_unsigned())
        return;
    auto id = found->get<std::uint64_t>();
    auto pending = client.pending.lock();
    if (!pending)
        return;
    auto entry = (*pending)->find(id);
    if (entry == (*pending)->end())
        return;
    auto sender = std::move(entry->second);
    (*pending)->erase(entry);
    if (auto error = message.find("error"); error != message.end()) {
        // The error's text is made within the room of its line, which it keeps until its
        // requester has it.
        std::string text = error->dump();
        sender.deliver(failure(std::move(text)), std::move(room));
        return;
    }
    auto result = message.find("result");
    sender.deliver(AgentReply{result == message.end() ? json() : std::move(*result),
                              std::move(room), room_bytes});
}

Status close_agent_client(AgentConnection& client) {
    client.closing = true;
    auto process = client.child.lock();
    if (!*process)
        return {};
    // The end of its input lets the agent finish what it was just told (an interrupt) and exit
    // by itself; one that does not is killed with its whole group.
    auto now = std::chrono::steady_clock::now();
    if (auto input = client.stdin_pipe.lock_until<bool>(now + k_close_grace / 5, nullptr)) {
        if (**input)
            (**input)->close();
    }
    if (!(*process)->wait_exit_until(now + k_close_grace))
        client.killing = true;
    return (*process)->kill_and_wait();
}

void drain_agent_stderr(std::unique_ptr<PipeReader> pipe) {
    if (!pipe)
        return;
    char buffer[8192];
    for (;;) {
        auto count = pipe->read_some(buffer, sizeof buffer);
        if (!count || *count == 0)
            return;
    }
}

} // namespace quillora

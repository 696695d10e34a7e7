/*
 * Starts a driver process on pipes and exchanges lines of JSON with it. Requests go out through
 * send_line. Output comes in through read_more, which cuts it into lines and stores each one
 * twice, parsed in m_lines and as text in m_raw_lines. The waiting methods search the stored lines
 * first and read more only when none matches, so a line that arrives during one wait is still
 * there for a later one. wait_exit reaps the process and keeps its exit code for later calls.
 */
#include "tests/support/driver_session.hpp"

#include "tests/support/patience.hpp"
#include "tests/support/test_support.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quillora::testing {

namespace {

// Inherited entries whose name is unset or set by the options are left out, then the set ones are
// appended. With PATH=/a inherited and PATH set to /b, the result holds only PATH=/b. A name both
// unset and set ends up set.
std::vector<std::string> session_environment(const DriverOptions& options) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string text(*entry);
        std::string name = text.substr(0, text.find('='));
        bool dropped = false;
        for (const auto& removed : options.unset)
            dropped = dropped || name == removed;
        for (const auto& [set, value] : options.environment)
            dropped = dropped || name == set;
        if (!dropped)
            entries.push_back(std::move(text));
    }
    for (const auto& [name, value] : options.environment)
        entries.push_back(name + "=" + value);
    return entries;
}

// The result points into the strings of `texts`, so that vector must outlive it and stay
// unchanged. The closing null ends the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

} // namespace

DriverSession::DriverSession(const std::filesystem::path& root, DriverOptions options)
    : m_root(root) {
    // Close-on-exec keeps the child from inheriting the write end of its own input; holding that,
    // it would never see the end of input. The dup2 actions below give it plain copies as 0 and 1.
    int input[2], output[2];
    if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> arguments = options.wrapper;
    auto program = options.program.empty() ? std::string(QUILLORA_DRIVER_PATH) : options.program;
    for (std::string argument :
         {program, std::string("--data"), (root / "data").string(), std::string("--home"),
          (root / "home").string(), std::string("--temp"), (root / "temp").string()})
        arguments.push_back(std::move(argument));
    arguments.insert(arguments.end(), options.flags.begin(), options.flags.end());
    auto argv = pointers(arguments);
    auto environment = session_environment(options);
    auto envp = pointers(environment);
    std::string error_file = (root / "driver-stderr.txt").string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    // Both stay -1 when errors go to the file, which the closing code here and in the destructor
    // takes as nothing to close.
    int errors[2] = {-1, -1};
    if (options.errors == DriverOptions::Errors::ToUnreadPipe && ::pipe2(errors, O_CLOEXEC) == 0)
        posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The first argument is the wrapper's program if there is one, else the driver. posix_spawn
    // does not search PATH for it.
    int error = ::posix_spawn(&m_pid, arguments.front().c_str(), &actions, nullptr, argv.data(),
                              envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(input[0]);
    ::close(output[1]);
    if (errors[1] >= 0)
        ::close(errors[1]);
    // The read end is kept open but never read: the driver's writes then fill the pipe and block,
    // where a closed end would make them fail.
    m_unread_errors = errors[0];
    if (error != 0) {
        ::close(input[1]);
        ::close(output[0]);
        throw std::runtime_error(std::string("cannot start the driver: ") + std::strerror(error));
    }
    m_input = input[1];
    m_output = output[0];
    // A driver that exits early must not end the test with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
}

DriverSession::~DriverSession() {
    // The end of input has to come before the wait, since it is what asks the driver to exit.
    close_input();
    if (!m_exited)
        wait_exit();
    if (m_output >= 0)
        ::close(m_output);
    if (m_unread_errors >= 0)
        ::close(m_unread_errors);
}

void DriverSession::send_line(const std::string& line) {
    std::string text = line + "\n";
    std::size_t written = 0;
    // A pipe may take only part of the text, so the rest is written in further rounds. With the
    // input closed or the driver gone, the line is dropped silently and the caller notices only by
    // the missing answer.
    while (m_input >= 0 && written < text.size()) {
        ssize_t n = ::write(m_input, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        written += static_cast<std::size_t>(n);
    }
}

int DriverSession::send(const std::string& command, const Json& args) {
    int id = m_next_id++;
    send_line(Json{{"id", id}, {"command", command}, {"args", args}}.dump());
    return id;
}

// True means only that the output has not ended: it is also returned when time ran out or a signal
// interrupted the call. Callers must check the deadline themselves.
bool DriverSession::read_more(std::chrono::steady_clock::time_point deadline) {
    if (m_output < 0)
        return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without limit.
    if (left.count() <= 0)
        return true;
    pollfd fd{m_output, POLLIN, 0};
    int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready <= 0)
        return true;
    char buffer[65536];
    ssize_t count = ::read(m_output, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR)
        return true;
    // End of output or a read error closes the pipe for good; later calls return false at once.
    if (count <= 0) {
        ::close(m_output);
        m_output = -1;
        return false;
    }
    m_buffer.append(buffer, static_cast<std::size_t>(count));
    std::size_t newline;
    // One read may hold several lines or part of one. From `{"a":1}`, a newline and `{"b"`, the
    // first becomes a line and `{"b"` waits in m_buffer for the rest.
    while ((newline = m_buffer.find('\n')) != std::string::npos) {
        std::string line = m_buffer.substr(0, newline);
        m_buffer.erase(0, newline + 1);
        // Parsing without exceptions turns text that is not JSON into a discarded value, kept as
        // {"unparsed": line}. Both vectors grow together, so one index names the same line in
        // each; ordered_events relies on this.
        Json parsed = Json::parse(line, nullptr, false);
        m_lines.push_back(parsed.is_discarded() ? Json{{"unparsed", line}} : parsed);
        m_raw_lines.push_back(std::move(line));
    }
    return true;
}

std::optional<Json> DriverSession::wait_for(const std::function<bool(const Json&)>& match,
                                            std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + patient(timeout);
    // Starts at the first line ever read, so a line that came before this call can match. The
    // count carries over between reads, so `match` sees each line at most once and in order, which
    // wait_for_event needs for its counting.
    std::size_t checked = 0;
    while (true) {
        for (; checked < m_lines.size(); ++checked)
            if (match(m_lines[checked]))
                return m_lines[checked];
        // Checked after the search, so a line already stored is found even with a timeout of zero.
        if (std::chrono::steady_clock::now() >= deadline)
            return std::nullopt;
        if (!read_more(deadline) && checked == m_lines.size())
            return std::nullopt;
    }
}

std::optional<Json> DriverSession::wait_for_answer(int id, std::chrono::milliseconds timeout) {
    return wait_for(
        [id](const Json& line) {
            // A line that carries the id but neither "ok" nor "error" is not taken for the answer.
            return line.contains("id") && line["id"] == id &&
                   (line.contains("ok") || line.contains("error"));
        },
        timeout);
}

std::optional<Json> DriverSession::wait_for_event(const std::string& name,
                                                  std::chrono::milliseconds timeout) {
    // wait_for rescans from the first line, so events returned earlier are skipped by counting.
    // With a cursor of 1, the first event gives 0 >= 1 and is passed over, the second gives 1 >= 1
    // and is returned, and the cursor becomes 2. A wait that finds nothing leaves the cursor
    // alone.
    std::size_t seen = 0;
    std::size_t cursor = m_event_cursors[name];
    auto found = wait_for(
        [&](const Json& line) {
            bool is_event = line.contains("event") && line["event"] == name;
            if (!is_event)
                return false;
            return seen++ >= cursor;
        },
        timeout);
    if (found)
        m_event_cursors[name] = cursor + 1;
    return found;
}

std::optional<Json> DriverSession::request(const std::string& command, const Json& args,
                                           std::chrono::milliseconds timeout) {
    return wait_for_answer(send(command, args), timeout);
}

std::chrono::steady_clock::time_point DriverSession::stop(Stop how) {
    // Taken before the signal or close, so a duration measured from it includes the whole stop.
    auto sent = std::chrono::steady_clock::now();
    if (how == Stop::Term)
        ::kill(m_pid, SIGTERM);
    else
        close_input();
    return sent;
}

void DriverSession::close_input() {
    if (m_input >= 0)
        ::close(m_input);
    // Makes a second close harmless, as the number may by then belong to another descriptor.
    m_input = -1;
}

int DriverSession::wait_exit(std::chrono::milliseconds timeout) {
    return wait_exit(timeout, Reading::Output);
}

int DriverSession::wait_exit(std::chrono::milliseconds timeout, Reading reading) {
    // The process can be reaped only once, so later calls get the stored code.
    if (m_exited)
        return m_exit_code;
    auto deadline = std::chrono::steady_clock::now() + patient(timeout);
    // Draining the pipe lets a driver blocked on a full one finish writing and exit.
    while (reading == Reading::Output && read_more(deadline) &&
           std::chrono::steady_clock::now() < deadline) {
    }
    int status = 0;
    while (true) {
        // Polled without blocking, every 10 ms, so that the deadline can still end the wait.
        pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid)
            break;
        if (done < 0 && errno != EINTR)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            m_exited = true;
            return m_exit_code = -1;
        }
        ::usleep(10'000);
    }
    m_exited = true;
    m_exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return m_exit_code;
}

const std::string* DriverSession::raw_answer(int id) const {
    // Matches the text itself, so the driver must write "id" first and without spaces. The comma
    // keeps id 7 from matching 71. The pointer returned is good only until more output is read.
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    for (const std::string& line : m_raw_lines)
        if (line.starts_with(prefix))
            return &line;
    return nullptr;
}

std::optional<OrderedJson> DriverSession::ordered_answer(int id) const {
    const std::string* line = raw_answer(id);
    if (!line)
        return std::nullopt;
    OrderedJson parsed = OrderedJson::parse(*line, nullptr, false);
    if (parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

Json DriverSession::call(const std::string& command, const Json& args) {
    m_last_call = send(command, args);
    // The fallback also stands for a timeout, not just for an ended output.
    return wait_for_answer(m_last_call).value_or(Json{{"error", "driver ended"}});
}

Json DriverSession::service(const std::string& project_id, const std::string& operation,
                            const Json& args) {
    return call("project_service",
                {{"projectId", project_id}, {"operation", operation}, {"args", args}});
}

std::string DriverSession::last_line() const {
    const std::string* line = raw_answer(m_last_call);
    return line ? *line : std::string();
}

std::vector<Json> DriverSession::events(const std::string& name) const {
    std::vector<Json> found;
    for (const Json& line : m_lines)
        if (line.contains("event") && line["event"] == name)
            found.push_back(line);
    return found;
}

std::vector<OrderedJson> DriverSession::ordered_events(const std::string& name) const {
    std::vector<OrderedJson> found;
    // Lines that failed to parse have no "event" key, so the raw text parsed here is known to be
    // valid JSON.
    for (std::size_t i = 0; i < m_lines.size(); ++i)
        if (m_lines[i].contains("event") && m_lines[i]["event"] == name)
            found.push_back(OrderedJson::parse(m_raw_lines[i]));
    return found;
}

std::string DriverSession::stderr_text() const {
    return read_text(m_root / "driver-stderr.txt");
}

} // namespace quillora::testing

/*
 * Puts a test in charge of agent and driver programs that exchange JSON with it, one value per
 * line. With the fake agent the exchange goes through files: the script is written and the
 * environment set before the fake starts, and its log is read back afterwards. With the driver it
 * goes through pipes: a reader thread appends output lines to a list under a mutex, and callers
 * wait on a condition variable until a line they want is there. The other helpers give the real
 * agent a throwaway home and search /proc for processes left behind.
 */
#include "tests/support/agent_support.hpp"

#include "tests/support/patience.hpp"
#include "tests/support/test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace quillora::testing {

FakeAgent::FakeAgent(const std::filesystem::path& folder)
    : script_path(folder / "fake-agent-script.jsonl"), log_path(folder / "fake-agent-log.jsonl") {
    std::filesystem::create_directories(folder);
}

void FakeAgent::script(const std::vector<Json>& steps) const {
    std::string text;
    for (const auto& step : steps)
        text += step.dump() + "\n";
    write_text(script_path, text);
}

void FakeAgent::use() const {
    ::setenv("QUILLORA_FAKE_AGENT_SCRIPT", script_path.c_str(), 1);
    ::setenv("QUILLORA_FAKE_AGENT_LOG", log_path.c_str(), 1);
}

std::vector<Json> FakeAgent::received() const {
    std::vector<Json> messages;
    std::istringstream lines(read_text(log_path));
    std::string line;
    while (std::getline(lines, line)) {
        // With exceptions off, a line that does not parse, such as one only half written so far,
        // gives a discarded value instead of throwing.
        auto message = Json::parse(line, nullptr, false);
        if (!message.is_discarded())
            messages.push_back(std::move(message));
    }
    return messages;
}

std::vector<Json> FakeAgent::received(const std::string& method) const {
    std::vector<Json> kept;
    // The object check comes first because value() throws on other JSON types. An object without a
    // method compares null with the name and drops out.
    for (auto& message : received())
        if (message.is_object() && message.value("method", Json()) == method)
            kept.push_back(std::move(message));
    return kept;
}

std::filesystem::path FakeAgent::program() {
    return QUILLORA_FAKE_AGENT_PATH;
}

std::vector<Json> codex_events(const RecordingSink& sink) {
    std::vector<Json> values;
    for (const auto& event : sink.events())
        if (auto* codex = std::get_if<events::Codex>(&event))
            values.push_back(codex->value);
    return values;
}

std::vector<Json> initialize_steps() {
    return {Json{{"expect", "initialize"}}, Json{{"reply", {{"userAgent", "fake"}}}},
            Json{{"expect", "initialized"}}};
}

std::filesystem::path real_agent_binary() {
    return std::filesystem::path(QUILLORA_CODEX_DIR) /
           "node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex";
}

std::filesystem::path real_agent_shim() {
    return std::filesystem::path(QUILLORA_CODEX_DIR) / "node_modules/.bin/codex";
}

AgentHome::AgentHome(const std::filesystem::path& root, int model_port)
    : home(root / "agent-home"), codex_home(root / "codex-home"), temp(root / "agent-tmp") {
    for (const auto& folder : {home, codex_home, temp})
        std::filesystem::create_directories(folder);
    // The port is written into the file here, so the model server must have its port before the
    // home is made. With no retries, a failed model request shows at once.
    write_text(codex_home / "config.toml",
               "model = \"mock-model\"\n"
               "model_provider = \"mock\"\n"
               "check_for_update_on_startup = false\n"
               "\n[features]\nplugins = false\napps = false\nremote_plugin = false\n"
               "\n[analytics]\nenabled = false\n"
               "\n[model_providers.mock]\n"
               "name = \"mock\"\n"
               "base_url = \"http://127.0.0.1:" +
                   std::to_string(model_port) +
                   "/v1\"\n"
                   "wire_api = \"responses\"\n"
                   "request_max_retries = 0\n"
                   "stream_max_retries = 0\n"
                   "supports_websockets = false\n");
}

std::vector<std::pair<std::string, std::string>> AgentHome::environment() const {
    return {
        {"HOME", home.string()}, {"CODEX_HOME", codex_home.string()}, {"TMPDIR", temp.string()}};
}

std::vector<int> processes_with_environment(const std::string& entry) {
    std::vector<int> found;
    std::error_code error;
    // Given the error code, a /proc that cannot be opened makes the loop empty rather than
    // throwing.
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        auto name = process.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // The kernel shows the environment the process was started with, so a variable it sets
        // later with setenv is not found. A file that cannot be read leaves the text empty and
        // matches nothing.
        std::ifstream file(process.path() / "environ", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        std::string stat = read_text(process.path() / "stat");
        // Zombies wait only for their parent; they hold nothing.
        auto state_at = stat.rfind(')');
        // The program name stands in parentheses and may itself hold one: in "12 (a) b) Z 1" only
        // the last ")" leads to the state, two characters on.
        if (state_at != std::string::npos && state_at + 2 < stat.size() &&
            stat[state_at + 2] == 'Z')
            continue;
        std::istringstream entries(text);
        std::string variable;
        // Entries end with a zero byte and are compared whole, so "A=1" does not match "A=10".
        while (std::getline(entries, variable, '\0'))
            if (variable == entry)
                found.push_back(std::stoi(name));
    }
    return found;
}

bool processes_gone_within(const std::string& entry, std::chrono::milliseconds limit) {
    // Stretched as every bound a test waits on: a loaded machine ends a process later.
    auto deadline = std::chrono::steady_clock::now() + patient(limit);
    // The search comes before the look at the clock, so even a zero limit gets one search.
    while (!processes_with_environment(entry).empty()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

DriverProcess::DriverProcess(const std::filesystem::path& root,
                             std::vector<std::pair<std::string, std::string>> environment) {
    ChildSpec spec;
    spec.program = QUILLORA_DRIVER_PATH;
    spec.args = {"--data", (root / "data").string(), "--home", (root / "home").string(),
                 "--temp", (root / "temp").string()};
    spec.environment = std::move(environment);
    auto started = PipedChild::start(spec);
    // Thrown before the reader thread exists; the destructor does not run for an object whose
    // constructor throws.
    if (!started)
        throw std::runtime_error(started.error());
    m_child = std::move(*started);
    m_input = m_child->take_stdin();
    // Started in the body, not in the initializer list: the thread uses the mutex, the condition
    // and the lines, which are declared after it and must exist first.
    m_reader = std::thread([this, reader = LineReader(m_child->take_stdout())]() mutable {
        for (;;) {
            auto line = reader.next_line();
            if (!line || !*line)
                break;
            // Parsed before the lock is taken, so waiting callers are not held up. Text that is
            // not JSON is kept as a JSON string and still shows in lines().
            auto value = Json::parse(**line, nullptr, false);
            std::lock_guard lock(m_mutex);
            m_lines.push_back(value.is_discarded() ? Json(**line) : std::move(value));
            m_changed.notify_all();
        }
        // Set under the mutex, so that a waiter cannot miss the change between testing the flag
        // and going to sleep.
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    });
}

// The order matters: closing the input lets the driver end by itself, the kill ends one that does
// not, and only then is the reader joined, as it returns when the output ends. The child is waited
// for last.
DriverProcess::~DriverProcess() {
    close_input();
    if (!wait_exit(std::chrono::seconds(30)))
        m_child->kill_group();
    m_reader.join();
    (void)m_child->kill_and_wait();
}

void DriverProcess::send(const Json& line) {
    auto text = line.dump() + "\n";
    (void)m_input->write_all(text, std::chrono::steady_clock::now() + std::chrono::seconds(30),
                             nullptr);
}

Json DriverProcess::call(const std::string& command, const Json& args,
                         std::chrono::milliseconds limit) {
    // The ids 1, 2, 3 and so on tie an answer to its request. The counter is not under the mutex,
    // so calls must come from one thread at a time.
    int id = m_next_id++;
    send(Json{{"id", id}, {"command", command}, {"args", args}});
    return wait_for(
        [id](const Json& line) {
            return line.is_object() && line.contains("id") && line["id"] == id;
        },
        limit);
}

// Looks from the first line kept, so a line that came before the call is found too, and the same
// match asked twice gives the same line. `match` runs with the mutex held and must not call back
// into this object.
Json DriverProcess::wait_for(const std::function<bool(const Json&)>& match,
                             std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    std::size_t seen = 0;
    auto deadline = std::chrono::steady_clock::now() + patient(limit);
    for (;;) {
        for (; seen < m_lines.size(); ++seen)
            if (match(m_lines[seen]))
                return m_lines[seen];
        // Lines may have come in while the timed-out wait took the mutex again, so the rest is
        // looked through once more before giving up.
        if (m_ended || m_changed.wait_until(lock, deadline) == std::cv_status::timeout) {
            for (; seen < m_lines.size(); ++seen)
                if (match(m_lines[seen]))
                    return m_lines[seen];
            return Json();
        }
    }
}

std::vector<Json> DriverProcess::lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

void DriverProcess::close_input() {
    m_input->close();
}

bool DriverProcess::wait_exit(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, patient(limit), [&] { return m_ended; });
}

void DriverProcess::kill_hard() {
    m_child->kill_group();
}

int DriverProcess::pid() const {
    return m_child->pid();
}

} // namespace quillora::testing

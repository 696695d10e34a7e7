#pragma once

#include "platform/json/json_store.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace quillora::testing {

struct DriverOptions {
    // Variables set or replaced in the driver's environment, and variables removed from it.
    std::vector<std::pair<std::string, std::string>> environment;
    std::vector<std::string> unset;
    // A program and its arguments that the driver's command line is appended to (for example
    // small_tmpfs_wrapper); empty: the driver is started itself.
    std::vector<std::string> wrapper;
    // The driver program; empty: the test tree's own (QUILLORA_DRIVER_PATH).
    std::string program;
    // Flags added after the driver's own folders (for example --pause-at STEP --pause-folder DIR).
    std::vector<std::string> flags;
    // Where standard error goes: root/driver-stderr.txt, or a pipe that nobody reads.
    enum class Errors { ToFile, ToUnreadPipe };
    Errors errors = Errors::ToFile;
};

// A running quillora-driver whose input stays open until the test closes it, so that a test can
// send a request, wait for an answer or an event, and act while the driver runs (send more, close
// the input mid-operation, kill it). Runs with --data, --home and --temp under `root`; standard
// error goes to root/driver-stderr.txt. The destructor closes the input and waits for the driver
// (killing it after 60 seconds). One thread at a time.
class DriverSession {
  public:
    explicit DriverSession(const std::filesystem::path& root, DriverOptions options = {});
    ~DriverSession();
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;

    pid_t pid() const { return m_pid; }
    // The write end of the driver's input, for a test that writes from a thread of its own while
    // this one reads the output; the session still closes it.
    int input() const { return m_input; }
    // The read end of the driver's output, for a test that reads it itself (at its own pace);
    // lines it takes from there are not in lines().
    int output() const { return m_output; }

    // Writes one line of input (a newline is added).
    void send_line(const std::string& line);
    // Sends {"id", "command", "args"} with a fresh numeric id and returns the id.
    int send(const std::string& command, const Json& args = Json::object());

    // Reads output until a line matches `match`; returns it, or none when the driver's output
    // ended or `timeout` passed first. Every line read is kept in lines().
    std::optional<Json> wait_for(const std::function<bool(const Json&)>& match,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The answer line of request `id`.
    std::optional<Json>
    wait_for_answer(int id, std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The next event line named `name` not yet returned by this call.
    std::optional<Json>
    wait_for_event(const std::string& name,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Sends a request and waits for its answer.
    std::optional<Json> request(const std::string& command, const Json& args = Json::object(),
                                std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // Sends a request and returns its answer line; {"error": "driver ended"} when none came.
    Json call(const std::string& command, const Json& args = Json::object());
    // The same for one `project_service` operation of `project_id`.
    Json service(const std::string& project_id, const std::string& operation, const Json& args);
    // The answer call() returned last, as the text the driver wrote.
    std::string last_line() const;

    // Closes the driver's input (it then shuts the backend down and exits).
    void close_input();
    // The two ways a user stops a running driver: SIGTERM, or the end of its input.
    enum class Stop { Term, InputEnd };
    static const char* stop_name(Stop how) {
        return how == Stop::Term ? "SIGTERM" : "end of input";
    }
    // Stops the driver that way; returns the time the stop was sent.
    std::chrono::steady_clock::time_point stop(Stop how);
    // Waits for the driver to exit, reading the rest of its output; its exit code, or -1 when it
    // did not exit in time (it is then killed) or was killed by a signal.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // The same, reading none of its output: a client that has stopped reading.
    enum class Reading { Output, Nothing };
    int wait_exit(std::chrono::milliseconds timeout, Reading reading);

    // The answer line of request `id` among the lines read so far, with its keys in the order the
    // driver wrote them.
    std::optional<OrderedJson> ordered_answer(int id) const;

    // Every output line read so far, in order.
    const std::vector<Json>& lines() const { return m_lines; }
    // The events named `name` among lines().
    std::vector<Json> events(const std::string& name) const;
    // The same events with their keys in the order the driver wrote them.
    std::vector<OrderedJson> ordered_events(const std::string& name) const;
    std::string stderr_text() const;

  private:
    // The raw text of the answer line of request `id` among the lines read so far.
    const std::string* raw_answer(int id) const;
    // Reads what is available within `deadline`; false when the output has ended.
    bool read_more(std::chrono::steady_clock::time_point deadline);

    std::filesystem::path m_root;
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    int m_unread_errors = -1;
    bool m_exited = false;
    int m_exit_code = -1;
    int m_next_id = 1;
    int m_last_call = 0;
    std::map<std::string, std::size_t> m_event_cursors;
    std::string m_buffer;
    std::vector<Json> m_lines;
    std::vector<std::string> m_raw_lines;
};

} // namespace quillora::testing

#pragma once

#include "platform/json/json_store.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillora::testing {

// One driver process spoken to a request at a time, so that later requests can use earlier
// answers and run after them.
class DriverSession {
  public:
    explicit DriverSession(const std::filesystem::path& root) {
        int to_child[2];
        int from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0)
            throw std::runtime_error("pipe failed");
        std::string data = (root / "data").string(), home = (root / "home").string(),
                    temp = (root / "temp").string();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(to_child[0], 0);
            ::dup2(from_child[1], 1);
            int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 2);
            ::close(to_child[1]);
            ::close(from_child[0]);
            ::execl(QUILLORA_DRIVER_PATH, QUILLORA_DRIVER_PATH, "--data", data.c_str(), "--home",
                    home.c_str(), "--temp", temp.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        m_input = ::fdopen(to_child[1], "w");
        m_output = ::fdopen(from_child[0], "r");
    }
    ~DriverSession() {
        if (m_input)
            std::fclose(m_input);
        if (m_pid > 0) {
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        std::fclose(m_output);
    }
    DriverSession(const DriverSession&) = delete;
    DriverSession& operator=(const DriverSession&) = delete;

    pid_t pid() const { return m_pid; }

    // Writes one request line without waiting for its answer; returns its id.
    int send(const std::string& command, const Json& args) {
        Json request = {{"id", ++m_next_id}, {"command", command}, {"args", args}};
        std::string text = request.dump() + "\n";
        std::fwrite(text.data(), 1, text.size(), m_input);
        std::fflush(m_input);
        return m_next_id;
    }

    // Writes one raw line.
    void send_line(const std::string& line) {
        std::string text = line + "\n";
        std::fwrite(text.data(), 1, text.size(), m_input);
        std::fflush(m_input);
    }

    // Ends the driver's input.
    void close_input() {
        std::fclose(m_input);
        m_input = nullptr;
    }

    // Waits for the driver to end (it was signalled or its input ended); its exit status as
    // waitpid gives it.
    int wait_exit() {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return status;
    }

    // Every line the driver still writes until it closes its output.
    std::vector<std::string> remaining_lines() {
        std::vector<std::string> lines;
        std::string line;
        for (int c; (c = std::fgetc(m_output)) != EOF;) {
            if (c != '\n') {
                line.push_back(static_cast<char>(c));
                continue;
            }
            lines.push_back(std::move(line));
            line.clear();
        }
        return lines;
    }

    // Sends one command and returns its answer line ({"id", "ok"} or {"id", "error"}); event
    // lines are skipped.
    Json call(const std::string& command, const Json& args) {
        Json request = {{"id", ++m_next_id}, {"command", command}, {"args", args}};
        std::string text = request.dump() + "\n";
        std::fwrite(text.data(), 1, text.size(), m_input);
        std::fflush(m_input);
        std::string line;
        for (int c; (c = std::fgetc(m_output)) != EOF;) {
            if (c != '\n') {
                line.push_back(static_cast<char>(c));
                continue;
            }
            Json answer = Json::parse(line);
            if (answer.contains("id") && answer["id"] == m_next_id) {
                m_last_line = std::move(line);
                return answer;
            }
            line.clear();
        }
        return Json{{"error", "driver ended"}};
    }

    Json service(const std::string& project_id, const std::string& operation, const Json& args) {
        return call("project_service",
                    {{"projectId", project_id}, {"operation", operation}, {"args", args}});
    }

    // The text of the last answer as the driver wrote it.
    const std::string& last_line() const { return m_last_line; }

  private:
    std::string m_last_line;
    pid_t m_pid = -1;
    FILE* m_input = nullptr;
    FILE* m_output = nullptr;
    int m_next_id = 0;
};

} // namespace quillora::testing

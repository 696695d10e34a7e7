// A scripted stand-in for the agent program's app-server mode, for what the real program never
// does. The script is the file named by QUILLORA_FAKE_AGENT_SCRIPT: one JSON step per line,
// run in order:
//   {"expect": "m"}          read lines until a message with method "m"; its id becomes the
//                            current id (lines that are not JSON are skipped)
//   {"reply": value}         write {"id": current id, "result": value}
//   {"reply_error": value}   write {"error": value, "id": current id}
//   {"reply_previous": value} write {"id": id of the message expected before the current one,
//                            "result": value} (answers a request after a later one)
//   {"reply_big": n}         write a reply whose result is a text of n "x" bytes
//   {"send": value}          write the value as one line
//   {"send_raw": "text"}     write the text as it is plus a line feed ("$ID" is replaced by the
//                            compact current id)
//   {"send_hex": "ff 0a"}    write these bytes
//   {"send_deep": n}         write a line of n "[" followed by n "]"
//   {"send_parts": [[text, count, separator], ...]}  write one line made of each text `count`
//                            times with the separator between, in turn ("$ID" in a text is
//                            replaced as in send_raw); written as it is made, for lines of
//                            many megabytes
//   {"send_unended": n}      write n "x" bytes and no line feed (a line that never ends)
//   {"sleep_ms": n}          wait
//   {"touch": "path"}        create this (empty) file: the steps before it are done
//   {"exit": code}           end at once
//   {"hang": true}           stop reading and wait until killed
//   {"serve": {"m": value}}  from now on answer each request "m" with {"result": value}
// After the last step it reads until its input ends (answering served methods) and exits 0;
// {"stop_reading": true} instead stops reading and waits until killed (an agent that never
// notices the end of its input). Every line it reads is appended to the file named by
// QUILLORA_FAKE_AGENT_LOG, when set. "--version" prints "codex-cli 0.0.0-fake".

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

using nlohmann::json;

namespace {

std::ofstream g_log;
json g_current_id;
json g_previous_id;
json g_served = json::object();

void write_line(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

[[noreturn]] void hang() {
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

// Reads one line; false at the end of input. Answers served requests on the way.
bool read_message(json& message) {
    std::string line;
    if (!std::getline(std::cin, line))
        return false;
    if (g_log.is_open()) {
        g_log << line << '\n';
        g_log.flush();
    }
    message = json::parse(line, nullptr, false);
    if (message.is_object() && message.contains("method") && message.contains("id") &&
        message["method"].is_string()) {
        auto method = message["method"].get<std::string>();
        if (g_served.contains(method))
            write_line(json{{"id", message["id"]}, {"result", g_served[method]}}.dump());
    }
    return true;
}

void run_step(const json& step) {
    if (step.contains("expect")) {
        json message;
        for (;;) {
            if (!read_message(message))
                std::exit(0);
            if (message.is_object() && message.value("method", json()) == step["expect"]) {
                g_previous_id = g_current_id;
                g_current_id = message.value("id", json());
                return;
            }
        }
    }
    if (step.contains("reply"))
        write_line(json{{"id", g_current_id}, {"result", step["reply"]}}.dump());
    if (step.contains("reply_previous"))
        write_line(json{{"id", g_previous_id}, {"result", step["reply_previous"]}}.dump());
    if (step.contains("reply_error"))
        write_line(json{{"error", step["reply_error"]}, {"id", g_current_id}}.dump());
    if (step.contains("reply_big")) {
        // Put together as text: the JSON library's writer takes most of a minute over 64 MiB in
        // the sanitized build, and "x" needs no escaping.
        std::string line = "{\"id\":" + g_current_id.dump() + ",\"result\":\"";
        line.append(step["reply_big"].get<std::size_t>(), 'x');
        line += "\"}";
        write_line(line);
    }
    if (step.contains("send"))
        write_line(step["send"].dump());
    if (step.contains("send_raw")) {
        auto text = step["send_raw"].get<std::string>();
        for (auto at = text.find("$ID"); at != std::string::npos; at = text.find("$ID"))
            text.replace(at, 3, g_current_id.dump());
        write_line(text);
    }
    if (step.contains("send_hex")) {
        std::string bytes;
        auto hex = step["send_hex"].get<std::string>();
        for (std::size_t i = 0; i + 1 < hex.size(); i += 3)
            bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
        std::fflush(stdout);
    }
    if (step.contains("send_parts")) {
        std::string buffer;
        auto flush = [&] {
            if (std::fwrite(buffer.data(), 1, buffer.size(), stdout) != buffer.size())
                std::exit(1); // the reader is gone
            buffer.clear();
        };
        for (const auto& part : step["send_parts"]) {
            auto text = part[0].get<std::string>();
            for (auto at = text.find("$ID"); at != std::string::npos; at = text.find("$ID"))
                text.replace(at, 3, g_current_id.dump());
            std::string separator = part.size() > 2 ? part[2].get<std::string>() : std::string();
            auto count = part[1].get<std::size_t>();
            for (std::size_t i = 0; i < count; ++i) {
                if (i > 0)
                    buffer += separator;
                buffer += text;
                if (buffer.size() >= (1 << 20))
                    flush();
            }
        }
        buffer += '\n';
        flush();
        std::fflush(stdout);
    }
    if (step.contains("send_deep")) {
        auto depth = step["send_deep"].get<std::size_t>();
        write_line(std::string(depth, '[') + std::string(depth, ']'));
    }
    if (step.contains("send_unended")) {
        std::string block(1 << 20, 'x');
        for (auto left = step["send_unended"].get<std::size_t>(); left > 0;) {
            auto piece = std::min(left, block.size());
            if (std::fwrite(block.data(), 1, piece, stdout) != piece)
                std::exit(1); // the reader is gone
            left -= piece;
        }
        std::fflush(stdout);
    }
    if (step.contains("touch"))
        std::ofstream(step["touch"].get<std::string>());
    if (step.contains("sleep_ms"))
        std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
    if (step.contains("serve"))
        for (const auto& [method, result] : step["serve"].items())
            g_served[method] = result;
    if (step.contains("exit"))
        std::exit(step["exit"].get<int>());
    if (step.contains("hang") || step.contains("stop_reading"))
        hang();
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--version") {
        std::puts("codex-cli 0.0.0-fake");
        return 0;
    }
    if (const char* log = std::getenv("QUILLORA_FAKE_AGENT_LOG"))
        g_log.open(log, std::ios::app);
    const char* script_path = std::getenv("QUILLORA_FAKE_AGENT_SCRIPT");
    if (script_path) {
        std::ifstream script(script_path);
        std::string line;
        while (std::getline(script, line)) {
            if (line.empty())
                continue;
            run_step(json::parse(line));
        }
    }
    json message;
    while (read_message(message)) {
    }
    return 0;
}

/*
 * Turns a test's folders and requests into shell scripts that run the driver, and its output into
 * JSON values to search. A request string passes through the script of run_in_order to the driver,
 * whose output file comes back through output_lines for answer and log_lines to pick from.
 * skills_archive stands apart and has git build the tarball whose bytes it returns.
 */
#include "tests/tools/skills_driver_support.hpp"

#include "tests/support/test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace quillora::testing {

namespace fs = std::filesystem;

std::string quote(const fs::path& path) {
    return "'" + path.string() + "'";
}

std::string driver(const fs::path& root) {
    return std::string("'") + QUILLORA_DRIVER_PATH + "' --data " + quote(root / "data") +
           " --home " + quote(root / "home") + " --temp " + quote(root / "temp");
}

std::vector<Json> output_lines(const fs::path& file) {
    std::vector<Json> lines;
    std::istringstream text(testing::read_text(file));
    for (std::string line; std::getline(text, line);)
        lines.push_back(Json::parse(line));
    return lines;
}

Json answer(const std::vector<Json>& lines, int id) {
    // Lines without an id, such as events, are passed over before the lookup, since a const object
    // must hold the key being read.
    for (const auto& line : lines)
        if (line.contains("id") && line["id"] == id)
            return line;
    return Json();
}

std::vector<std::string> log_lines(const std::vector<Json>& lines) {
    std::vector<std::string> log;
    for (const auto& line : lines)
        if (line.value("event", "") == "skills-install-log")
            log.push_back(line["payload"].get<std::string>());
    return log;
}

std::string request(int id, const std::string& command, const Json& args) {
    return Json{{"id", id}, {"command", command}, {"args", args}}.dump();
}

std::vector<Json> run_in_order(const fs::path& root, const std::vector<std::string>& requests) {
    auto input = root / "in.fifo";
    auto output = root / "out.jsonl";
    // The driver starts in the background because opening a fifo blocks until its other end opens
    // too. Descriptor 3 then stays open, so the driver sees no end of input between requests.
    std::string script = "mkfifo " + quote(input) + " || exit 1; " + driver(root) + " < " +
                         quote(input) + " > " + quote(output) + " & exec 3> " + quote(input) + "; ";
    for (std::size_t i = 0; i < requests.size(); ++i)
        script += "printf '%s\\n' '" + requests[i] +
                  "' >&3; until grep -qs '\"id\":" + std::to_string(i + 1) + ",' " + quote(output) +
                  "; do sleep 0.05; done; ";
    // Closing descriptor 3 ends the driver's input, and the wait lets it exit before its output is
    // read.
    script += "exec 3>&-; wait";
    EXPECT_EQ(testing::shell_transcript(script), "");
    return output_lines(output);
}

// The destructor does not put these variables back.
ProxyFreeEnvironment::ProxyFreeEnvironment() {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                             "all_proxy", "NO_PROXY", "no_proxy"})
        ::unsetenv(name);
}

ProxyFreeEnvironment::~ProxyFreeEnvironment() {
    ::unsetenv("QUILLORA_SKILLS_ARCHIVE_URLS");
    ::unsetenv("QUILLORA_SKILLS_RAW_BASES");
}

std::string skills_archive(const fs::path& repo, int count, const std::string& version) {
    for (int i = 0; i < count; ++i) {
        auto folder = repo / "scientific-skills" / fmt::format("skill-{:03}", i);
        write_text(folder / "SKILL.md", "# Skill " + std::to_string(i) + " " + version + "\n");
        write_text(folder / "data.txt", std::string(20000, char('a' + i % 26)) + version);
    }
    // The commit carries its own identity, so it needs no git configuration. `version` stands
    // unquoted in the script and must be a plain word.
    EXPECT_EQ(testing::shell_transcript(
                  "cd " + quote(repo) +
                  " && git init -q && git add -A && git -c user.name=t -c user.email=t@t "
                  "commit -qm " +
                  version +
                  " && git archive --format=tar.gz "
                  "--prefix=scientific-agent-skills-main/ HEAD > ../" +
                  version + ".tar.gz"),
              "");
    return testing::read_text(repo.parent_path() / (version + ".tar.gz"));
}

} // namespace quillora::testing

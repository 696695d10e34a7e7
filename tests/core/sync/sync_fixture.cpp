/*
 * Starts a fake sync server as a child process and prepares the zips, projects and file lists that
 * tests check against. The constructor sets up the root folder, forks, and waits until the server
 * prints its port, so the server answers to url() once construction returns. After that the
 * fixture works on files below the root: it writes projects.json, zips/ and faults.json, and reads
 * requests.jsonl. The free functions run outside tools to build zips, or walk folders.
 */
#include "tests/core/sync/sync_fixture.hpp"

#include "platform/process/child_process.hpp"
#include "tests/fakes/projects_list_lock.hpp"
#include "tests/support/forked_child.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quillora::testing {

namespace fs = std::filesystem;

FakeSyncServer::FakeSyncServer(fs::path root, std::vector<std::string> extra_args)
    : m_root(std::move(root)) {
    fs::create_directories(m_root / "zips");
    // A list already in the root is kept, so a second server started on the same folder finds its
    // projects again.
    if (!fs::exists(m_root / "projects.json"))
        write_text(m_root / "projects.json", "[]");
    int pipe_fds[2];
    // O_CLOEXEC closes both ends at the exec. The copy that dup2 makes on descriptor 1 does not
    // carry the flag, so it stays open as the server's standard output.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    std::vector<std::string> args = {"--root", m_root.string()};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    // Built before the fork, so that the child has nothing left to do but dup2 and exec.
    const PreparedExec server(FAKE_SYNC_SERVER_PATH, args);
    // A failed fork gives -1 and takes the parent's path: with the write end closed, the read
    // meets end of file and the port check throws.
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(pipe_fds[1], 1);
        server.exec();
    }
    ::close(pipe_fds[1]);
    // The parent's own write end must be closed by now, or a server that dies early would leave
    // this read waiting forever. "40123\n" gives "40123".
    std::string line;
    char c;
    while (::read(pipe_fds[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    ::close(pipe_fds[0]);
    m_port = line.empty() ? 0 : std::stoi(line);
    if (m_port <= 0)
        throw std::runtime_error("the fake sync server did not start");
}

FakeSyncServer::~FakeSyncServer() {
    // The check matters because kill with -1 would signal every process the user may signal.
    // Waiting afterwards reaps the child, so the server is gone before the root is reused or
    // deleted.
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
}

std::string FakeSyncServer::url() const {
    return "http://127.0.0.1:" + std::to_string(m_port);
}

fs::path FakeSyncServer::zip_of(const std::string& id) const {
    // Two hex digits for each byte make any id a plain file name, even one with "/" in it: "p1"
    // gives "7031.zip". The bytes are unsigned so that those above 127 do not become negative
    // indexes.
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : id) {
        hex.push_back(digits[c >> 4]);
        hex.push_back(digits[c & 15]);
    }
    return m_root / "zips" / (hex + ".zip");
}

void FakeSyncServer::add_project(const std::string& id, const std::string& name,
                                 std::int64_t last_modified, const fs::path& zip) {
    // Read, changed and rewritten under the server's own lock of the list: an upload meanwhile
    // moves a project's lastModified, and neither change is lost.
    fakes::ProjectsListLock lock(m_root);
    Json list = projects();
    Json entry = {{"id", id}, {"name", name}, {"lastModified", last_modified}};
    auto found =
        std::find_if(list.begin(), list.end(), [&](const Json& p) { return p["id"] == id; });
    if (found != list.end())
        *found = entry;
    else
        list.push_back(entry);
    // The zip is in place before the list naming it is, so a new project is not listed without its
    // content.
    fs::copy_file(zip, zip_of(id), fs::copy_options::overwrite_existing);
    // A temporary of the fixture's own, as the server's "projects.json.tmp" is its own.
    auto temporary = m_root / ("projects.json.fixture-" + std::to_string(::getpid()) + ".tmp");
    write_text(temporary, list.dump(2));
    fs::rename(temporary, m_root / "projects.json");
}

void FakeSyncServer::set_faults(const Json& faults) {
    write_text(m_root / "faults.json.tmp", faults.dump());
    fs::rename(m_root / "faults.json.tmp", m_root / "faults.json");
}

std::vector<Json> FakeSyncServer::requests() const {
    std::vector<Json> lines;
    if (!fs::exists(m_root / "requests.jsonl"))
        return lines;
    std::string text = read_text(m_root / "requests.jsonl");
    std::size_t start = 0;
    // Blank lines are skipped and a last line without a newline still counts: "{}\n\n{}" gives two
    // requests.
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        if (end > start)
            lines.push_back(Json::parse(text.substr(start, end - start)));
        start = end + 1;
    }
    return lines;
}

Json FakeSyncServer::projects() const {
    return Json::parse(read_text(m_root / "projects.json"));
}

std::string run_tool(const std::vector<std::string>& command, const fs::path& folder) {
    ChildSpec spec;
    spec.program = command.front();
    spec.args.assign(command.begin() + 1, command.end());
    spec.working_dir = folder;
    auto run =
        run_child(spec, std::chrono::steady_clock::now() + std::chrono::seconds(120), nullptr);
    // EXPECT marks the test as failed but does not stop it, so the caller still gets whatever was
    // printed.
    EXPECT_EQ(run.end, ChildRun::End::Finished) << run.error;
    EXPECT_EQ(run.output.status.value, 0) << command.front() << ": " << run.output.stderr_bytes;
    return run.output.stdout_bytes;
}

void zip_folder(const fs::path& folder, const fs::path& zip) {
    // The zip tool adds to an archive that exists, which would keep entries of files since
    // deleted. It runs inside `folder`, so `zip` should be a full path to mean the same file here
    // and there.
    fs::remove(zip);
    run_tool({"/usr/bin/zip", "-q", "-r", "-X", zip.string(), "."}, folder);
}

void python_zip(const fs::path& zip,
                const std::vector<std::pair<std::string, std::string>>& entries) {
    // An array of pairs, not an object, keeps the order of the entries and lets one name appear
    // twice.
    Json list = Json::array();
    for (const auto& [name, data] : entries)
        list.push_back({name, data});
    write_text(zip.string() + ".json", list.dump());
    run_tool({"/usr/bin/python3", "-c",
              "import json, sys, zipfile\n"
              "entries = json.load(open(sys.argv[2], encoding='utf-8'))\n"
              "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
              "    for name, data in entries:\n"
              "        z.writestr(zipfile.ZipInfo(name), data.encode('utf-8'))\n",
              zip.string(), zip.string() + ".json"});
    fs::remove(zip.string() + ".json");
}

std::vector<std::pair<std::string, std::string>> tree_files(const fs::path& folder) {
    std::vector<std::pair<std::string, std::string>> files;
    for (auto it = fs::recursive_directory_iterator(folder);
         it != fs::recursive_directory_iterator(); ++it) {
        // The link test is needed because is_regular_file follows links and would accept a link to
        // a file.
        if (it->is_symlink() || !it->is_regular_file())
            continue;
        files.emplace_back(fs::relative(it->path(), folder).generic_string(),
                           read_text(it->path()));
    }
    // Directory order is unspecified; sorting lets two trees be compared with ==.
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<std::string> temp_files_with_prefix(const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(fs::temp_directory_path())) {
        auto name = entry.path().filename().string();
        if (name.starts_with(prefix))
            names.push_back(name);
    }
    return names;
}

} // namespace quillora::testing

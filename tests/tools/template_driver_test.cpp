/*
 * Runs the driver as a separate process on a temporary home holding one template, and checks
 * listing, project creation and PDF preview, along with a preview cut short by a kill and
 * templates holding a pipe or a device. The fixture writes the template and the tool wrappers,
 * puts the wrappers first on PATH and keeps the template's revision, which the requests send back.
 * Requests go in as JSON lines, and tests that send several match the answers by id. State is
 * shared through files in the temporary folder: "runs" logs compiles, "kill" arms the kill, and
 * data/template-previews holds the cached PDFs.
 */
#include "core/templates/template_library.hpp"
#include "platform/json/byte_array.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace quillora {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_program;
using testing::write_text;
namespace fs = std::filesystem;

// A real library under the driver's home, and tools first on PATH: pdflatex counts its compile
// runs (and kills its parent, the driver, when asked), biber answers its version at once.
class TemplateDriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The folder's name becomes the template's id: "paper" here is "private:paper" in the
        // requests.
        auto folder = m_dir / "home/.codexorvel/templates/paper";
        write_text(folder / "main.tex", "\\documentclass{article}\n\\begin{document}\nDriver "
                                        "preview\n\\end{document}\n");
        write_text(folder / "template.json", R"({"name":"Paper","category":"academic"})");
        write_text(folder / "figures/note.txt", "note");
        auto tools = m_dir / "tools";
        // A version probe is neither logged nor killed, so only real compiles count. The real
        // program is called by its full path, since a bare name would find this wrapper again, and
        // exec passes its exit status on unchanged.
        write_program(tools / "pdflatex", "[ \"$1\" = --version ] || echo run >> '" +
                                              (m_dir / "runs").string() + "'\n[ -e '" +
                                              (m_dir / "kill").string() +
                                              "' ] && [ \"$1\" != --version ] && kill -9 $PPID\n"
                                              "exec /usr/bin/pdflatex \"$@\"");
        write_program(tools / "biber", "echo 'biber version: 2.18'");
        // Saved before PATH is replaced, because TearDown puts it back for the tests that run
        // later in this process. PATH must be set, as a string cannot be made from null.
        m_old_path = std::getenv("PATH");
        ::setenv("PATH", (tools.string() + ":" + m_old_path).c_str(), 1);
        testing::TestBackend test(m_dir.path());
        // The revision is computed by the library's own code in this process, so no test carries a
        // fixed hash. If this fails, the fatal assertion keeps the test body from running.
        auto resolved = resolve_template(test.backend, "private:paper");
        ASSERT_TRUE(resolved) << resolved.error();
        m_revision = resolved->revision;
    }
    void TearDown() override { ::setenv("PATH", m_old_path.c_str(), 1); }

  public:
    // These are public because expect_special_entry_refused is a free function and not a member of
    // the fixture.
    const fs::path& dir() const { return m_dir.path(); }
    const std::string& revision() const { return m_revision; }
    std::string request(int id, const std::string& command, const Json& args) const {
        // dump() without an indent gives a single line, so several requests can be joined into the
        // input of one run.
        return Json{{"id", id}, {"command", command}, {"args", args}}.dump() + "\n";
    }

  protected:
    Json preview_args() const {
        return {{"id", "private:paper"}, {"revision", m_revision}, {"retry", false}};
    }
    int runs() const {
        auto text = read_text(m_dir / "runs");
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
    std::vector<fs::path> cache_pdfs() const {
        std::vector<fs::path> pdfs;
        auto cache = m_dir / "data/template-previews";
        // The iterator throws on a folder that does not exist, and before the first preview there
        // may be none, so a missing cache counts as empty.
        if (fs::exists(cache)) {
            for (const auto& entry : fs::directory_iterator(cache)) {
                if (entry.path().extension() == ".pdf")
                    pdfs.push_back(entry.path());
            }
        }
        return pdfs;
    }

    TempDir m_dir;
    std::string m_old_path;
    std::string m_revision;
};

TEST_F(TemplateDriverTest, ListsCreatesAndPreviewsThroughTheDriver) {
    auto destination = m_dir / "projects/from-template";
    auto run =
        testing::run_driver(m_dir.path(), request(1, "template_list", Json::object()) +
                                              request(2, "template_create_project",
                                                      {{"id", "private:paper"},
                                                       {"revision", m_revision},
                                                       {"destination", destination.string()}}) +
                                              request(3, "template_preview", preview_args()));
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_EQ(run.lines.size(), 3u) << run.stderr_text;
    std::map<int, Json> answers;
    // Keyed by id, so the checks do not depend on the order in which the driver answers.
    for (const auto& line : run.lines)
        answers[line["id"].get<int>()] = line;

    const auto& list = answers[1]["ok"];
    EXPECT_EQ(list["root"], (m_dir / "home/.codexorvel/templates").string());
    ASSERT_EQ(list["templates"].size(), 1u) << answers[1];
    // template.json gives only a name and a category, so this also pins the defaults: an empty
    // description and no tags.
    EXPECT_EQ(list["templates"][0], Json::parse(R"({"id":"private:paper","name":"Paper",)"
                                                R"("description":"","category":"academic",)"
                                                R"("tags":[],"mainFile":"main.tex","revision":")" +
                                                m_revision + R"("})"));
    EXPECT_EQ(list["issues"], Json::array());

    const auto& created = answers[2]["ok"];
    EXPECT_EQ(created["mainFile"], "main.tex") << answers[2];
    // Compared in canonical form, because the temporary folder may itself be reached through a
    // symbolic link.
    EXPECT_EQ(created["project"]["root"], fs::canonical(destination).string());
    EXPECT_EQ(read_text(destination / "figures/note.txt"), "note");
    // template.json describes the template and is not part of the new project, while the nested
    // note.txt is copied.
    EXPECT_FALSE(fs::exists(destination / "template.json"));
    EXPECT_NE(read_text(m_dir / "data/projects.json").find(created["project"]["id"]),
              std::string::npos);

    ASSERT_TRUE(answers[3].contains("ok")) << answers[3];
    auto bytes = parse_json_byte_array(answers[3]["ok"].dump());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 5), "%PDF-");
    // One preview may take several compile passes, so the exact count is left open and only its
    // later growth matters.
    auto builds = runs();
    EXPECT_GT(builds, 0);

    // This is a new driver process, so an equal answer without another compile can only come from
    // what the first run left on disk.
    auto again = testing::run_driver(m_dir.path(), request(4, "template_preview", preview_args()));
    ASSERT_EQ(again.lines.size(), 1u) << again.stderr_text;
    EXPECT_EQ(again.lines[0]["ok"], answers[3]["ok"]);
    EXPECT_EQ(runs(), builds);
    ASSERT_EQ(cache_pdfs().size(), 1u);
}

TEST_F(TemplateDriverTest, AKilledPreviewLeavesNoPartialPdfAndAnUnchangedLibrary) {
    // The first real compile now kills the driver with SIGKILL, which leaves it no chance to
    // answer or to clean up.
    write_text(m_dir / "kill", "");
    auto run = testing::run_driver(m_dir.path(), request(1, "template_preview", preview_args()));
    EXPECT_NE(run.exit_code, 0);
    EXPECT_TRUE(run.lines.empty());
    EXPECT_TRUE(cache_pdfs().empty());
    // Resolved again in this process: the same revision means that the killed run left the
    // template as it was.
    testing::TestBackend test(m_dir.path());
    auto resolved = resolve_template(test.backend, "private:paper");
    ASSERT_TRUE(resolved);
    EXPECT_EQ(resolved->revision, m_revision);

    // The next run builds and caches normally.
    fs::remove(m_dir / "kill");
    auto next = testing::run_driver(m_dir.path(), request(2, "template_preview", preview_args()));
    ASSERT_EQ(next.lines.size(), 1u) << next.stderr_text;
    EXPECT_TRUE(next.lines[0].contains("ok")) << next.lines[0];
    EXPECT_EQ(cache_pdfs().size(), 1u);
}

// A named pipe or a device node in a template is refused without being opened (a read could
// wait for ever), with its path said once, "<path>: <reason>", as for every file of the walk: in
// the listing's issues and when a project is made from the template.
void expect_special_entry_refused(TemplateDriverTest& test, const std::string& name,
                                  const std::function<int(const fs::path&)>& make) {
    const fs::path& dir = test.dir();
    // For "fifo" the folder is "with-fifo", the id "private:with-fifo" and the entry "sub/fifo",
    // one level down, so the walk has to descend to find it.
    auto folder = dir / "home/.codexorvel/templates" / ("with-" + name);
    write_text(folder / "main.tex", "\\documentclass{article}\n");
    fs::create_directories(folder / "sub");
    const auto entry = folder / "sub" / name;
    ASSERT_EQ(make(entry), 0) << std::strerror(errno);
    const std::string expected = entry.string() + ": not a regular file";

    // The revision sent is that of the "paper" template, so the error expected below also shows
    // that the special entry is reported ahead of a revision mismatch.
    auto run = testing::run_driver(
        dir, test.request(1, "template_list", Json::object()) +
                 test.request(2, "template_create_project",
                              {{"id", "private:with-" + name},
                               {"revision", test.revision()},
                               {"destination", (dir / "out" / name).string()}}));
    ASSERT_EQ(run.lines.size(), 2u) << run.stderr_text;
    std::map<int, Json> answers;
    for (const auto& line : run.lines)
        answers[line["id"].get<int>()] = line;
    EXPECT_EQ(answers[1]["ok"]["issues"],
              Json::array({{{"folder", "with-" + name}, {"message", expected}}}));
    // The sound "paper" template is still listed: one refused folder does not hide the others.
    EXPECT_EQ(answers[1]["ok"]["templates"].size(), 1u);
    EXPECT_EQ(answers[2]["error"], expected);
    EXPECT_FALSE(fs::exists(dir / "out" / name));
}

TEST_F(TemplateDriverTest, ANamedPipeInATemplateIsRefusedNamingItsPathOnce) {
    expect_special_entry_refused(*this, "fifo",
                                 [](const fs::path& path) { return ::mkfifo(path.c_str(), 0644); });
}

TEST_F(TemplateDriverTest, ADeviceInATemplateIsRefusedNamingItsPathOnce) {
    // Skipped for ordinary users, for whom mknod would fail and the helper's first assertion with
    // it.
    if (::geteuid() != 0)
        GTEST_SKIP() << "making a device node needs root";
    expect_special_entry_refused(*this, "device", [](const fs::path& path) {
        return ::mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)); // like /dev/null
    });
}

} // namespace
} // namespace quillora

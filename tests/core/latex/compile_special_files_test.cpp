#include "core/latex/compile_pipeline.hpp"
#include "core/projects/project_handle.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace quillora {
namespace {

using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// A document that makes pdflatex write each of its usual outputs: the log, the aux files (one
// of an included chapter in a subfolder), the table of contents, hyperref's outlines, the PDF
// and the SyncTeX file (first as "main.synctex(busy)").
const char* k_document = "\\documentclass{article}\n\\usepackage{hyperref}\n\\begin{document}\n"
                         "\\tableofcontents\n\\section{One}\n\\include{chapters/one}\n"
                         "\\end{document}\n";

const std::vector<std::string> k_written_names = {
    "main.log", "main.aux",           "main.toc",        "main.out",         "main.pdf",
    "main.tex", "main.synctex(busy)", "main.synctex.gz", "chapters/one.aux",
};

Result<Bytes> compile(LatexService& latex, const fs::path& root, const std::string& main_file,
                      Watch<bool>& stop) {
    auto project = ProjectHandle::open(root);
    if (!project)
        return failure(project.error());
    return build_latex_project(latex, *project, root.string(), main_file, stop.subscribe(), {});
}

// A named pipe, a socket, a device, or a link to an outside pipe at every name TeX writes in the
// build folder (at any depth): the compile clears them before TeX starts, answers and succeeds,
// and leaves a regular file (or nothing) at each name. Without the clearing TeX blocks on the
// first pipe until its time limit, and a device fails every compile.
TEST(CompilePipeline, SpecialFilesAtTheNamesTeXWritesAreClearedBeforeItRuns) {
    enum class Kind { Pipe, Socket, Device, LinkToPipe };
    const std::vector<std::pair<Kind, const char*>> kinds = {
        {Kind::Pipe, "pipe"},
        {Kind::Socket, "socket"},
        {Kind::Device, "device"},
        {Kind::LinkToPipe, "link to a pipe"},
    };
    for (const auto& [kind, label] : kinds) {
        SCOPED_TRACE(label);
        TempDir outside;
        auto outside_pipe = outside / "pipe";
        ASSERT_EQ(::mkfifo(outside_pipe.c_str(), 0644), 0);
        TempDir project;
        write_text(project / "main.tex", k_document);
        write_text(project / "chapters" / "one.tex", "Chapter text.\n");
        auto build = project.path() / ".orvel" / "build";
        fs::create_directories(build / "chapters");
        bool made = true;
        for (const auto& name : k_written_names) {
            auto path = build / name;
            switch (kind) {
            case Kind::Pipe:
                ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << name;
                break;
            case Kind::Socket:
                testing::make_socket(path);
                break;
            case Kind::Device:
                // /dev/full's numbers: every write fails. Making one needs the right to.
                made = ::mknod(path.c_str(), S_IFCHR | 0666, ::makedev(1, 7)) == 0;
                break;
            case Kind::LinkToPipe:
                fs::create_symlink(outside_pipe, path);
                break;
            }
            if (!made)
                break;
        }
        if (!made) {
            EXPECT_EQ(errno, EPERM);
            continue; // no right to make devices here
        }
        LatexService latex;
        Watch<bool> stop{false};
        auto pdf = compile(latex, project.path(), "main.tex", stop);
        ASSERT_TRUE(pdf) << pdf.error();
        EXPECT_EQ(std::string(pdf->begin(), pdf->begin() + 5), "%PDF-");
        for (const auto& name : k_written_names) {
            struct stat info {};
            if (::lstat((build / name).c_str(), &info) == 0) {
                EXPECT_TRUE(S_ISREG(info.st_mode)) << name;
            }
        }
        EXPECT_NE(testing::read_text(build / "main.toc").find("One"), std::string::npos);
        struct stat pipe_info {};
        ASSERT_EQ(::lstat(outside_pipe.c_str(), &pipe_info), 0);
        EXPECT_TRUE(S_ISFIFO(pipe_info.st_mode));
    }
}

// A compile whose TeX waits without end (here on a pipe outside the project that the document
// reads) is stopped: it answers, and the next compile of the project is not held behind it.
TEST(CompilePipeline, ACompileStoppedWhileTeXWaitsLetsTheNextOneOfItsProjectRun) {
    TempDir outside;
    auto pipe = outside / "wait.tex";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0644), 0);
    TempDir project;
    write_text(project / "main.tex", "\\documentclass{article}\n\\begin{document}\n\\input{" +
                                         pipe.string() + "}\n\\end{document}\n");
    LatexService latex;
    Watch<bool> first_stop{false};
    std::optional<Result<Bytes>> first;
    std::thread running([&] {
        first = compile(latex, project.path(), "main.tex", first_stop);
        // Pairs with the writer's open below, which thus returns also when TeX never opened the
        // pipe (and with the writer already open otherwise).
        int reader = ::open(pipe.c_str(), O_RDONLY);
        if (reader >= 0)
            ::close(reader);
    });
    // Returns once TeX has opened the pipe to read it; TeX then waits for its text.
    int writer = ::open(pipe.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    write_text(project / "main.tex",
               "\\documentclass{article}\n\\begin{document}\nSecond.\n\\end{document}\n");
    first_stop.send(true);
    running.join();
    ::close(writer);
    ASSERT_TRUE(first && !*first);
    EXPECT_EQ(first->error(), "Backend is shutting down");

    Watch<bool> second_stop{false};
    auto second = compile(latex, project.path(), "main.tex", second_stop);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(latex.compile_permits().available(), 3u);
}

} // namespace
} // namespace quillora

/*
 * Pins down the pure text rules around a LaTeX compile: choosing an engine and output stem,
 * locating the engine program, and wording the diagnostics. Most cases feed a literal string in
 * and compare the returned text exactly, so a change of wording or spacing fails here. Only the
 * executable lookup touches the real file system. The diagnostics tests build up from subprocess
 * output, through log extraction, to the final failure message.
 */
#include "core/latex/compile_diagnostics.hpp"
#include "core/latex/tex_engine.hpp"
#include "core/latex/tex_tools.hpp"

#include <gtest/gtest.h>

namespace quillora {
namespace {

// Spacing around the comment and the case of the engine name are ignored, but "!TEX" itself must
// be upper case. The first program line decides: "context" is not a known engine, so the xelatex
// line after it is not consulted.
TEST(TexEngine, MagicCommentChoosesTheEngine) {
    struct Case {
        std::string document;
        TexEngine engine;
    };
    std::string twenty_blank_lines(20, '\n');
    for (const auto& [document, engine] : std::vector<Case>{
             {"% !TEX program = XeLaTeX\n", TexEngine::Xelatex},
             {"%!TEXprogram=lualatex\r\n", TexEngine::Lualatex},
             {"  %  !TEX   program =  latex  \n", TexEngine::Pdflatex},
             {"% !TEX root = main.tex\n% !TEX program = xelatex\n", TexEngine::Xelatex},
             {"% !TEX program = context\n% !TEX program = xelatex\n", TexEngine::Unspecified},
             {twenty_blank_lines + "% !TEX program = xelatex\n", TexEngine::Unspecified},
             {std::string(19, '\n') + "% !TEX program = xelatex", TexEngine::Xelatex},
             {"% !TEX TS-program = xelatex\n", TexEngine::Unspecified},
             {"% !tex program = xelatex\n", TexEngine::Unspecified},
             {"\\documentclass{article}\n", TexEngine::Unspecified},
         })
        EXPECT_EQ(engine_from_magic_comment(document), engine) << document;
    // An unspecified engine still has to run something, so it maps to pdflatex.
    EXPECT_STREQ(engine_executable_name(TexEngine::Unspecified), "pdflatex");
}

TEST(TexEngine, StemOfTheMainFile) {
    struct Case {
        std::string main_file;
        std::optional<std::string> stem;
    };
    // One extension is removed, so "archive.tar.tex" keeps ".tar", and a leading dot does not
    // start an extension. A trailing slash is dropped first. Empty input and ".." give no stem.
    for (const auto& [main_file, stem] : std::vector<Case>{
             {"main.tex", "main"},
             {"chapters/thesis.tex", "thesis"},
             {"archive.tar.tex", "archive.tar"},
             {".tex", ".tex"},
             {"README", "README"},
             {"chapters/intro.tex/", "intro"},
             {"", std::nullopt},
             {"chapters/..", std::nullopt},
         })
        EXPECT_EQ(main_file_stem(main_file), stem) << main_file;
}

TEST(TexTools, PathEnvPutsTheProgramFolderFirstOnlyWhenMissing) {
    EXPECT_EQ(tex_path_env("/opt/tex/bin/pdflatex", "/usr/bin:/bin"), "/opt/tex/bin:/usr/bin:/bin");
    // /usr/bin is already second in the list, so the order stays as it was; the folder is not
    // moved to the front.
    EXPECT_EQ(tex_path_env("/usr/bin/pdflatex", "/usr/local/bin:/usr/bin"),
              "/usr/local/bin:/usr/bin");
}

TEST(TexTools, FixedFoldersComeAfterTheSearchPath) {
    // The empty search path leaves just the fixed folders to look in.
    TexSearch nowhere{"", {"/nonexistent-a", "/nonexistent-b"}};
    auto missing = find_tex_executable("pdflatex", nowhere);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("pdflatex not found. Install TeX Live and add its bin "
                                            "directory to PATH."));
    // The first folder has no match, so the lookup must go on to the second. "sh" is used because
    // /bin/sh exists on POSIX systems without TeX installed.
    TexSearch fixed{"", {"/nonexistent-a", "/bin"}};
    EXPECT_EQ(find_tex_executable("sh", fixed), std::filesystem::path("/bin/sh"));
}

TEST(Diagnostics, SubprocessFailureText) {
    CompilerOutput output;
    output.status = {ChildStatus::Kind::Exited, 1};
    // Output made of white space alone gets no section, and the stdout text is trimmed at both
    // ends.
    output.stderr_bytes = "  \n\t ";
    output.stdout_bytes = "\nThis is pdfTeX\n";
    EXPECT_EQ(format_subprocess_failure(output),
              "Compiler subprocess failed (exit code: 1)\n---- stdout ----\nThis is pdfTeX");
    output.status = {ChildStatus::Kind::Signaled, 9};
    // The byte 0xFF cannot occur in UTF-8, so it comes out as U+FFFD, the bytes EF BF BD. The
    // stdout text is still set from above and must follow stderr.
    output.stderr_bytes = "bad \xff byte";
    EXPECT_EQ(format_subprocess_failure(output),
              "Compiler subprocess failed (terminated by signal 9)\n---- stderr ----\nbad \xEF\xBF\xBD "
              "byte\n---- stdout ----\nThis is pdfTeX");
}

TEST(Diagnostics, LogContext) {
    EXPECT_EQ(format_compile_diagnostics(""), "");
    EXPECT_TRUE(log_has_errors("x\n! Undefined control sequence.\n"));
    EXPECT_TRUE(log_has_errors("Package foo Error: bar\n"));
    // The match on "Error:" is case-sensitive, so ordinary prose about an error does not count.
    EXPECT_FALSE(log_has_errors("some error: lower case\n"));

    // Six error lines, each a block of 14 lines: only 5 blocks, then the last 20 lines.
    std::string log;
    for (int block = 0; block < 6; ++block) {
        log += "! Error " + std::to_string(block) + "\n";
        // With its "! Error" line this makes 14 lines per block, 84 in the whole log.
        for (int line = 1; line < 14; ++line)
            log += "context " + std::to_string(block) + "." + std::to_string(line) + "\n";
    }
    auto text = format_compile_diagnostics(log);
    EXPECT_TRUE(text.starts_with("! Error 0\ncontext 0.1\n"));
    EXPECT_NE(text.find("context 0.13\n\n! Error 1\n"), std::string::npos);
    EXPECT_NE(text.find("! Error 4"), std::string::npos);
    auto engine_output = text.find("\n\n---- Engine output ----\n");
    ASSERT_NE(engine_output, std::string::npos);
    // Equal positions mean that "! Error 5" does not occur before the engine output heading, so
    // the sixth block was left out of the extracts.
    EXPECT_EQ(text.find("! Error 5"), text.find("! Error 5", engine_output));
    EXPECT_TRUE(text.ends_with("context 5.13"));

    // This known message replaces the log text with advice instead of quoting it.
    EXPECT_EQ(format_compile_diagnostics("a\nNo pages of output.\n"),
              "No pages of output. Add visible content to the document body.");
    // The log is 501 bytes, since "é" takes two. Keeping the last 500 would start at its second
    // byte, which is dropped as well, leaving 499.
    std::string long_log = "\xC3\xA9" + std::string(499, 'x'); // the cut falls inside "é"
    EXPECT_EQ(format_compile_diagnostics(long_log), std::string(499, 'x'));
    EXPECT_EQ(format_compile_diagnostics("short log"), "short log");
}

TEST(Diagnostics, CompileFailureText) {
    // A successful status still gives a failure text, for a run that ended well but left no PDF.
    // The empty log adds no section.
    EXPECT_EQ(format_compile_failure("TeX Live/pdflatex", Status{}, ""),
              "Compilation failed (TeX Live/pdflatex)\n\nNo PDF generated");
    // A blank error message is replaced by a fallback sentence, so the reader does not get an
    // empty paragraph.
    EXPECT_EQ(format_compile_failure("TeX Live/xelatex", failure("  \n"), "tail of log"),
              "Compilation failed (TeX Live/xelatex)\n\nCompiler process failed without "
              "diagnostic output\n\n---- LaTeX log context ----\ntail of log");
}

} // namespace
} // namespace quillora

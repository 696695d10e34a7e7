/*
 * Checks template previews from the outside: by the number of compile runs, the files in the cache
 * folder, the memory charged and the exact error text. The fixture puts one template in a
 * temporary backend and points the tool search at a wrapper script, so flag files can make a later
 * compile fail or edit its own source. A preview request carries the revision last resolved, so a
 * test that edits the template has to resolve it again first, or the request is refused as
 * changed.
 */
#include "core/templates/template_facade.hpp"
#include "platform/hash.hpp"
#include "platform/runtime/memory_account.hpp"
#include "tests/support/stated_whole.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::read_text;
using testing::TempDir;
using testing::write_program;
using testing::write_text;
namespace fs = std::filesystem;

const std::string k_article =
    "\\documentclass{article}\n\\begin{document}\nQuillora preview text\n\\end{document}\n";

// The output passes through one scratch file that the next call overwrites. Trailing newlines are
// dropped as the shell's $(...) does, so "abc\n\n" comes back as "abc".
std::string shell_output(const std::string& command, const fs::path& scratch) {
    auto out = scratch / "shell-output.txt";
    EXPECT_EQ(std::system((command + " > '" + out.string() + "'").c_str()), 0) << command;
    auto text = read_text(out);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// A library with one template and a tool folder: pdflatex wraps the real one and counts its
// compile runs (and obeys flag files), bibtex is the real one, biber is missing.
class TemplatePreviewTest : public ::testing::Test {
  protected:
    void SetUp() override {
        write_text(template_folder() / "main.tex", k_article);
        fs::create_directories(template_folder() / "figures/empty");
        write_text(template_folder() / "sections/part.tex", "part");
        write_text(template_folder() / "template.json", "{}");
        fs::create_directories(tools());
        // A --version probe skips the count but still meets both flag checks. The "edit" flag
        // appends a "%" line, a TeX comment, so the document still compiles while its content
        // changes. The closing exec hands the real tool's output and exit status straight to the
        // caller.
        write_program(tools() / "pdflatex", "[ \"$1\" = --version ] || echo run >> '" +
                                                (m_dir / "runs").string() +
                                                "'\n"
                                                "[ -e '" +
                                                (m_dir / "fail").string() +
                                                "' ] && exit 1\n"
                                                "[ -e '" +
                                                (m_dir / "edit").string() + "' ] && echo '%' >> '" +
                                                (template_folder() / "main.tex").string() +
                                                "'\n"
                                                "exec /usr/bin/pdflatex \"$@\"");
        fs::create_symlink("/usr/bin/bibtex", tools() / "bibtex");
        m_options.search = TexSearch{tools().string(), {}};
        // Must come after all template files are written, since the revision is taken from what
        // the folder holds now.
        refresh_revision();
    }
    fs::path template_folder() const { return template_library_root(m_test.backend) / "paper"; }
    fs::path tools() const { return m_dir / "tools"; }
    fs::path cache() const { return m_test.backend->data / "template-previews"; }
    // A failed ASSERT here returns only from this helper: the calling test goes on with the old
    // m_revision.
    void refresh_revision() {
        auto resolved = resolve_template(m_test.backend, "private:paper");
        ASSERT_TRUE(resolved) << resolved.error();
        m_revision = resolved->revision;
    }
    Result<PdfAnswer> preview(bool retry = false) {
        return build_template_preview(m_test.backend, "private:paper", m_revision, retry,
                                      m_options);
    }
    // Counts one line per compile since the test began and is never reset, so tests compare counts
    // taken before and after a step.
    int runs() const {
        auto text = read_text(m_dir / "runs");
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    }
    std::vector<std::string> cache_entries() const {
        std::vector<std::string> names;
        // directory_iterator throws on a missing folder. A missing and an empty cache look alike
        // here, so tests that care also ask fs::exists(cache()).
        if (!fs::exists(cache()))
            return names;
        for (const auto& entry : fs::directory_iterator(cache()))
            names.push_back(entry.path().filename().string());
        // Directory order is unspecified; sorting lets the result be compared with a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
    // The cache file name computed by shell tools alone.
    std::string oracle_cache_name() {
        auto pdflatex = (tools() / "pdflatex").string();
        auto bibtex = (tools() / "bibtex").string();
        // The hashed text is "preview-v1:private:paper:<revision>:<fingerprint>" with no newline
        // at its end. "$fp" is quoted because version lines contain spaces, and unquoted words
        // would make printf repeat its format. The cut drops the file name column that sha1sum
        // prints after its 40 digits.
        auto command = "fp=\"" + pdflatex + ":$('" + pdflatex + "' --version | head -n 1);" +
                       bibtex + ":$('" + bibtex +
                       "' --version | head -n 1);biber:unavailable;\"; printf "
                       "'preview-v1:%s:%s:%s' private:paper " +
                       m_revision + " \"$fp\" | sha1sum | cut -c1-40";
        return shell_output(command, m_dir.path()) + ".pdf";
    }

    TempDir m_dir;
    testing::TestBackend m_test{m_dir.path()};
    TemplatePreviewOptions m_options;
    std::string m_revision;
};

TEST_F(TemplatePreviewTest, BuildsOnceAndThenAnswersFromTheCache) {
    auto first = preview();
    ASSERT_TRUE(first) << first.error();
    int build_runs = runs();
    EXPECT_GT(build_runs, 0);
    auto name = oracle_cache_name();
    // Exactly one entry also shows that no work folder was left beside the PDF.
    EXPECT_EQ(cache_entries(), std::vector<std::string>{name});
    auto text = shell_output("pdftotext '" + (cache() / name).string() + "' -", m_dir.path());
    EXPECT_NE(text.find("Quillora preview text"), std::string::npos);

    auto second = preview();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->bytes, first->bytes);
    // The number of passes is TeX's business, so it is compared with the first build's count, not
    // with a fixed number.
    EXPECT_EQ(runs(), build_runs);

    // A cache file that is not a PDF, or too short, is rebuilt and replaced.
    for (std::string bad : {"%PDF", "hello, not a PDF"}) {
        // "%PDF" has 4 bytes, one short of the "%PDF-" signature; the other text is long enough
        // but starts wrongly.
        write_text(cache() / name, bad);
        auto rebuilt = preview();
        ASSERT_TRUE(rebuilt) << rebuilt.error();
        EXPECT_EQ(read_text(cache() / name).substr(0, 5), "%PDF-");
    }
    EXPECT_EQ(cache_entries(), std::vector<std::string>{name});
}

// The cached PDF is read through the process's memory account: the answer keeps its room until
// it goes, and one larger than the whole lets a read hold is refused by name before it is read.
TEST_F(TemplatePreviewTest, TheCachedPdfIsChargedAndRefusedPastTheWhole) {
    ASSERT_TRUE(preview());
    auto name = cache_entries().front();
    auto& account = MemoryAccount::process();
    // Taken once the first answer is gone, so its bytes are not part of the baseline.
    const std::size_t before = account.counted();
    {
        auto cached = preview();
        ASSERT_TRUE(cached) << cached.error();
        EXPECT_GE(account.counted(), before + cached->bytes.size());
    }
    EXPECT_EQ(account.counted(), before);

    auto size = fs::file_size(cache() / name);
    // One byte under the file's size, the tightest limit that must refuse: a 10,000 byte PDF meets
    // a limit of 9,999.
    testing::StatedWhole whole(size - 1);
    auto refused = preview();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (cache() / name).string() + " (" + std::to_string(size) +
                                   " bytes): larger than the " + std::to_string(size - 1) +
                                   " bytes the program may hold");
}

TEST_F(TemplatePreviewTest, ARetryThatFailsKeepsTheOldFile) {
    ASSERT_TRUE(preview());
    auto name = cache_entries().front();
    auto before = read_text(cache() / name);
    // Written only after a good build, so there is an old file to lose.
    write_text(m_dir / "fail", "");
    auto retried = preview(true);
    ASSERT_FALSE(retried);
    EXPECT_EQ(read_text(cache() / name), before);
    EXPECT_EQ(cache_entries(), std::vector<std::string>{name}); // the work folder is gone
}

TEST_F(TemplatePreviewTest, ATemplateEditedDuringTheBuildIsNotCached) {
    // The request starts with a current revision, which goes stale once the wrapper runs and
    // appends to main.tex.
    write_text(m_dir / "edit", "");
    auto built = preview();
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "Template changed. Refresh the template gallery and try again.");
    EXPECT_TRUE(cache_entries().empty());
}

TEST_F(TemplatePreviewTest, RefusalsBeforeAnyProbeOrBuild) {
    auto stale = build_template_preview(m_test.backend, "private:paper", std::string(40, '0'),
                                        false, m_options);
    EXPECT_EQ(stale.error(), "Template changed. Refresh the template gallery and try again.");

    write_text(template_folder() / "main.tex", "\\documentclass{article}\xFF\n");
    // Without this the stale revision would be refused first and hide the UTF-8 error.
    refresh_revision();
    EXPECT_EQ(preview().error(), "Main document must be UTF-8");
    EXPECT_EQ(runs(), 0);
    EXPECT_FALSE(fs::exists(cache()));

    // The valid source is put back so that the missing tool is the only reason left to refuse.
    write_text(template_folder() / "main.tex", k_article);
    refresh_revision();
    m_options.search = TexSearch{(m_dir / "nothing").string(), {}};
    auto missing = preview();
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("pdflatex not found. Install TeX Live"));
    EXPECT_FALSE(fs::exists(cache()));
}

TEST_F(TemplatePreviewTest, FingerprintsProbeEachToolWithinFiveSeconds) {
    auto fake = m_dir / "fake";
    // Shows that only the first line counts, its "\r" is stripped, and exit status 3 does not
    // matter.
    write_program(fake / "pdflatex", "printf 'Fake TeX 1\\r\\nsecond\\n'; exit 3");
    write_program(fake / "xelatex", "echo 'Fake XeTeX'");
    // A tool that prints nothing gives an empty version, "<path>:;", which differs from the
    // "biber:unavailable;" of a tool that is not there.
    write_program(fake / "bibtex", "exit 0");
    auto shutdown = m_test.backend.subscribe_shutdown();
    TexSearch search{fake.string(), {}};
    auto plain = toolchain_fingerprint("x", shutdown, search);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, (fake / "pdflatex").string() + ":Fake TeX 1;" + (fake / "bibtex").string() +
                          ":;biber:unavailable;");
    auto xelatex = toolchain_fingerprint("% !TEX program = xelatex\n", shutdown, search);
    ASSERT_TRUE(xelatex);
    EXPECT_TRUE(xelatex->starts_with((fake / "xelatex").string() + ":Fake XeTeX;"));

    // Octal 377 is the byte 0xFF, which UTF-8 never contains. Unlike a failing exit status, this
    // fails the whole fingerprint.
    write_program(fake / "biber", "printf '\\377\\n'");
    EXPECT_EQ(toolchain_fingerprint("x", shutdown, search).error(),
              "stream did not contain valid UTF-8");
    // With exec the sleep takes over the script's own process, so ending that one process ends the
    // sleep too.
    write_program(fake / "biber", "exec sleep 30");
    auto stuck = toolchain_fingerprint("x", shutdown, search);
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error(), (fake / "biber").string() + " --version timed out (5 seconds)");
}

TEST_F(TemplatePreviewTest, ConcurrentRequestsBuildOnceInArrivalOrder) {
    Result<PdfAnswer> results[2];
    // Each thread writes only its own slot, and both are joined before the slots are read.
    std::thread first([&] { results[0] = preview(); });
    std::thread second([&] { results[1] = preview(); });
    first.join();
    second.join();
    ASSERT_TRUE(results[0]) << results[0].error();
    ASSERT_TRUE(results[1]) << results[1].error();
    EXPECT_EQ(results[0]->bytes, results[1]->bytes);
    auto single_build = runs();
    ASSERT_TRUE(preview(true));
    // Catches a double build above. If a build takes 2 passes, one build and this retry give 2
    // then 4, which is twice; two builds would give 4 then 6, which is not.
    EXPECT_EQ(runs(), 2 * single_build);
}

TEST_F(TemplatePreviewTest, ShutdownWhileWaitingForTheLock) {
    // Held until the test ends, so the last preview below also has to be refused without getting
    // the lock.
    auto held = m_test.backend->template_preview_lock.lock();
    Result<PdfAnswer> result = failure("not run");
    std::thread waiter([&] { result = preview(); });
    // Waits until the request is really queued; otherwise the signal could arrive before it
    // reached the lock, and the waiting path would go untested.
    while (m_test.backend->template_preview_lock.queued_waiters() == 0)
        std::this_thread::yield();
    m_test.backend->shutdown.send(true);
    waiter.join();
    EXPECT_EQ(result.error(), "Backend is shutting down");
    EXPECT_FALSE(fs::exists(cache()));
    EXPECT_EQ(preview().error(), "Backend is shutting down");
}

} // namespace
} // namespace quillora

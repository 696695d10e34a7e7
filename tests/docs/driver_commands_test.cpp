// docs/driver-commands.md lists exactly the commands the program answers and exactly the
// operations of `project_service`, and the keys of the answers it writes out are those the
// driver answers, so that the reference stays true as commands come and go.
#include "platform/hash.hpp"
#include "platform/text/base64.hpp"
#include "shell/dispatcher.hpp"
#include "tests/support/driver_session.hpp"
#include "tests/support/test_support.hpp"
#include "tools/driver/command_keys.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quillora::testing {
namespace {

namespace fs = std::filesystem;

// The text of the reference between the heading `from` and the next heading of its level.
std::string section(const std::string& text, const std::string& from) {
    // The heading must fill a whole line after a line break, so the same words inside prose or a
    // longer heading do not match.
    auto start = text.find("\n" + from + "\n");
    if (start == std::string::npos)
        return {};
    // Steps past the heading and the line breaks on both sides of it, which is where the + 2 comes
    // from.
    start += from.size() + 2;
    // The blank after the two signs matters: a "### " heading does not match, so subsections stay
    // part of the section.
    auto end = text.find("\n## ", start);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The first cell of every table row that `pattern` matches, in order.
std::vector<std::string> row_names(const std::string& text, const std::regex& pattern) {
    std::vector<std::string> names;
    // The pattern needs a capture group for the name. The patterns passed here start with a line
    // break but stop before the next one, so adjacent rows can each match with their own.
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it)
        names.push_back((*it)[1].str());
    return names;
}

// A repeated name is reported but does not stop the test. Callers that compare sizes rely on this
// check, since a set alone would hide the repetition.
std::set<std::string> without_duplicates(const std::vector<std::string>& names) {
    std::set<std::string> unique(names.begin(), names.end());
    EXPECT_EQ(unique.size(), names.size()) << "a name is listed twice";
    return unique;
}

// The file is read on the first call and the same text serves every test in the process.
const std::string& reference() {
    static const std::string text = read_text(QUILLORA_DRIVER_COMMANDS_DOC);
    return text;
}

TEST(DriverCommandReference, ListsEveryRegisteredCommandAndNoOther) {
    auto listed = without_duplicates(
        row_names(section(reference(), "## Commands"), std::regex("\n\\| `([a-z_]+)` \\|")));
    // Each listed name must be registered; together with the equal counts below this makes the two
    // sets the same. Three listed names found in a table of four would pass this loop and fail the
    // count.
    for (const auto& name : listed)
        EXPECT_NE(command_table().find(name), nullptr) << name << " is listed but not registered";
    EXPECT_EQ(listed.size(), command_table().size())
        << "a registered command is missing from the reference";
}

// The driver keeps of a request's arguments only the keys its command reads: those the
// reference lists for it, in its order, for every command the program registers.
TEST(DriverCommandReference, TheDriverKeepsTheArgumentsTheReferenceLists) {
    std::string commands = section(reference(), "## Commands");
    // Captures the command and its whole argument cell, which may hold no "|" of its own.
    std::regex row("\n\\| `([a-z_]+)` \\| ([^|]*) \\|");
    // A name counts as an argument only when one of these type words follows it, so a name quoted
    // in the cell's prose is passed over. "`path` text, `pad` optional boolean" gives path and
    // pad.
    std::regex key("`([A-Za-z]+)` (optional )?(text|boolean|byte list|JSON value|list of "
                   "texts|integer|unsigned|signed)");
    std::size_t rows = 0;
    for (std::sregex_iterator it(commands.begin(), commands.end(), row), end; it != end; ++it) {
        std::string name = (*it)[1].str();
        std::string cell = (*it)[2].str();
        std::vector<std::string> listed;
        for (std::sregex_iterator k(cell.begin(), cell.end(), key); k != end; ++k)
            listed.push_back((*k)[1].str());
        auto kept = command_argument_keys(name);
        // Has to stop the test here, because the next line dereferences the result.
        ASSERT_TRUE(kept) << name;
        // Compared as lists, not as sets, so a different order fails too.
        EXPECT_EQ(std::vector<std::string>(kept->begin(), kept->end()), listed) << name;
        ++rows;
    }
    // A row whose form the pattern does not match is skipped by the loop without a word; the count
    // brings that to light.
    EXPECT_EQ(rows, command_table().size());
    EXPECT_FALSE(command_argument_keys("nope"));
    // The long "pad" is no argument of project_read and must be gone afterwards, while both keys
    // it reads stay.
    Json args = {{"projectId", "p"}, {"path", "a"}, {"pad", std::string(1000, 'x')}};
    keep_read_arguments("project_read", args);
    EXPECT_EQ(args, (Json{{"projectId", "p"}, {"path", "a"}}));
    // For a command without a key list the arguments stay as they were, rather than being emptied.
    Json unknown = {{"pad", 1}};
    keep_read_arguments("nope", unknown);
    EXPECT_EQ(unknown, (Json{{"pad", 1}}));
}

// The operations are matched by name in the dispatcher and in the routines it hands prefixes to
// ("history_", "proposal_", "visual_"); every name they test is an operation.
TEST(DriverCommandReference, ListsEveryProjectServiceOperationAndNoOther) {
    // A set, because the same operation may be tested in more than one place.
    std::set<std::string> routed;
    for (const char* source :
         {"core/services/project_service.cpp", "core/services/history_routing.cpp",
          "core/proposals/proposal_operations.cpp", "core/visual/visual_operations.cpp"}) {
        std::string text = read_text(fs::path(QUILLORA_SOURCE_DIR) / source);
        ASSERT_FALSE(text.empty()) << source;
        // Finds names by the literal source text, so an operation counts as routed only where the
        // comparison is written in exactly this form, with the variable named operation and the
        // name on the right.
        for (auto& name : row_names(text, std::regex("operation == \"([a-z_]+)\"")))
            routed.insert(name);
    }
    // In this table the names stand in double quotes, unlike the backticks of the command table.
    auto listed =
        without_duplicates(row_names(section(reference(), "## Operations of `project_service`"),
                                     std::regex("\n\\| \"([a-z_]+)\" \\|")));
    EXPECT_EQ(listed, routed);
}

// What the reference writes of an answer: an object with its keys, `{"a", "b": <value>}`, where
// a value written as an object or a list is a shape too; or a list, `[{...}]`, of the objects
// written inside it.
struct Shape {
    // Decides which of the other two members is filled: keys for an object, elements for a list.
    bool list = false;
    // In the order written. The shapes beside a key are alternatives for its value; none means
    // that the value was described in prose or as a plain value, and it is then not checked.
    std::vector<std::pair<std::string, std::vector<Shape>>> keys;
    // Alternatives that any element may match, not shapes for the first, second and later
    // elements.
    std::vector<Shape> elements;
};

// Reads the shapes of one table cell. Everything but braces, brackets and quoted names is prose
// and skipped; a quoted text that is a value (after ":") or stands outside an object is no key.
class ShapeReader {
  public:
    // Keeps only a view, so the text must outlive the reader.
    explicit ShapeReader(std::string_view text) : m_text(text) {}

    // Returns the outermost shapes in order, which the caller treats as alternatives. The position
    // is not reset, so a reader serves for one pass.
    std::vector<Shape> read() {
        std::vector<Shape> shapes;
        while (m_at < m_text.size()) {
            char c = m_text[m_at];
            // Skipping the quoted text whole keeps a brace inside it from opening a shape.
            if (c == '"')
                skip_quoted();
            else if (c == '{' || c == '[')
                shapes.push_back(group());
            else
                ++m_at;
        }
        return shapes;
    }

  private:
    // From an opening brace or bracket up to and past its closing one (or the end of the text).
    Shape group() {
        // Entered with the position on the opening character. Nested groups call this again and
        // share the position, so each one returns with the outer group able to go on right behind
        // it.
        Shape shape;
        shape.list = m_text[m_at] == '[';
        const char close = shape.list ? ']' : '}';
        ++m_at;
        // True at the start of an object and after each of its commas: only the first quoted text
        // from there on is a key. In {"state": "ready", "error"} that gives state and error, while
        // "ready" is skipped.
        bool expect_key = !shape.list;
        bool in_value = false;
        while (m_at < m_text.size() && m_text[m_at] != close) {
            char c = m_text[m_at];
            if (c == '"' && expect_key) {
                shape.keys.emplace_back(read_quoted(), std::vector<Shape>{});
                expect_key = false;
            } else if (c == '"') {
                skip_quoted();
            } else if (c == '{' || c == '[') {
                // Read even when the result is dropped, since this is what moves the position past
                // the nested group.
                Shape inner = group();
                // Attaches to the latest key, and only after its colon. Several shapes behind one
                // colon add up as alternatives, as in {"a": {"b"} or {"c"}}. A list directly
                // inside a list is dropped by the branch below.
                if (!shape.list && in_value && !shape.keys.empty())
                    shape.keys.back().second.push_back(std::move(inner));
                else if (shape.list && !inner.list)
                    shape.elements.push_back(std::move(inner));
            } else if (c == ':' && !shape.list) {
                in_value = true;
                ++m_at;
            } else if (c == ',' && !shape.list) {
                // Ends the value as well, so a shape that follows without a new colon is not added
                // to the previous key.
                expect_key = true;
                in_value = false;
                ++m_at;
            } else {
                ++m_at;
            }
        }
        // The text may have ended before the closing character; then there is nothing to step
        // over.
        if (m_at < m_text.size())
            ++m_at;
        return shape;
    }

    // Expects the position on the opening quote and leaves it behind the closing one. There are no
    // escapes: the next quote ends the text.
    std::string read_quoted() {
        auto end = m_text.find('"', m_at + 1);
        if (end == std::string_view::npos)
            end = m_text.size();
        std::string text(m_text.substr(m_at + 1, end - m_at - 1));
        // Without a closing quote this lands one past the end of the text, which is why the loops
        // test the position with < and not with !=.
        m_at = end + 1;
        return text;
    }
    void skip_quoted() { (void)read_quoted(); }

    std::string_view m_text;
    // Shared by all nesting levels of group().
    std::size_t m_at = 0;
};

std::string keys_text(const std::vector<std::string>& keys) {
    // The text is longer than the brace once a key is in it, so the separator is left out before
    // the first: a and b give "{a, b}", no keys give "{}".
    std::string text = "{";
    for (const auto& key : keys)
        text += (text.size() > 1 ? ", " : "") + key;
    return text + "}";
}

// Sorted here and in the overload for shapes, so that the order in which the reference writes the
// keys does not matter.
std::vector<std::string> sorted_keys(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items())
        keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::vector<std::string> sorted_keys(const Shape& shape) {
    std::vector<std::string> keys;
    for (const auto& [key, values] : shape.keys)
        keys.push_back(key);
    // A key written twice in one shape stays twice and so cannot equal the keys of an answer.
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Whether `value` has the keys of one of `shapes`, down every object and list the reference
// writes out: empty when it has, else what differs. An object or a list of objects for which the
// reference writes no keys differs too.
std::string shape_mismatch(const Json& value, const std::vector<Shape>& shapes,
                           const std::string& where) {
    if (value.is_object()) {
        auto actual = sorted_keys(value);
        std::string tried;
        std::string inner_mismatch;
        // The shapes are tried in turn and the first that fits all the way down ends the search.
        for (const auto& shape : shapes) {
            if (shape.list)
                continue;
            auto listed = sorted_keys(shape);
            // The keys must be the same, none missing and none extra. A key that is there only
            // sometimes therefore needs an alternative of its own in the reference.
            if (listed != actual) {
                tried += " " + keys_text(listed);
                continue;
            }
            std::string mismatch;
            // Looking up value[key] is sound because the key sets were just found equal; on a
            // constant value a missing key would be undefined behaviour. Only the first nested
            // difference is kept.
            for (const auto& [key, inner] : shape.keys)
                if (mismatch.empty() && !inner.empty())
                    mismatch = shape_mismatch(value[key], inner, where + "." + key);
            if (mismatch.empty())
                return {};
            inner_mismatch = mismatch;
        }
        // A shape with the right keys but a wrong nested value tells more than the list of shapes
        // whose keys differ, so it is reported first.
        if (!inner_mismatch.empty())
            return inner_mismatch;
        return where + " answers " + keys_text(actual) + "; the reference lists" +
               (tried.empty() ? std::string(" no keys") : tried);
    }
    // The elements of all list shapes are pooled, so each object in the array may match any of
    // them. Texts, numbers and nested arrays are not looked at, and an empty array passes whatever
    // the reference says.
    if (value.is_array()) {
        std::vector<Shape> elements;
        for (const auto& shape : shapes)
            if (shape.list)
                elements.insert(elements.end(), shape.elements.begin(), shape.elements.end());
        for (std::size_t i = 0; i < value.size(); ++i)
            if (value[i].is_object())
                if (auto mismatch =
                        shape_mismatch(value[i], elements, where + "[" + std::to_string(i) + "]");
                    !mismatch.empty())
                    return mismatch;
    }
    // Plain values and null pass against any shapes, even none.
    return {};
}

// The answer cell of the table row whose first cell is `name`, in `text`; none without a row.
std::optional<std::string> answer_cell(const std::string& text, const std::string& name) {
    // The name comes with its quotes or backticks, and the bars around it make the match exact: a
    // longer name that begins the same way is not taken.
    auto start = text.find("\n| " + name + " |");
    if (start == std::string::npos)
        return std::nullopt;
    auto end = text.find('\n', start + 1);
    // Drops the line break in front of the row; the last row of a section may have none behind it.
    std::string row = text.substr(start + 1, end == std::string::npos ? end : end - start - 1);
    std::vector<std::string> cells;
    // Starts behind the row's first bar, so that each later bar closes a cell: "| a | b | c |"
    // gives three.
    std::size_t from = 1;
    for (auto bar = row.find('|', from); bar != std::string::npos; bar = row.find('|', from)) {
        cells.push_back(row.substr(from, bar - from));
        from = bar + 1;
    }
    // A row with another number of cells is treated as absent. A "|" written inside a cell has
    // this effect.
    if (cells.size() != 3)
        return std::nullopt;
    return cells[2];
}

// Runs commands and operations through the driver and checks each answer against the reference.
class AnswerChecker {
  public:
    // Holds a reference, so the session must outlive the checker.
    explicit AnswerChecker(DriverSession& driver) : m_driver(driver) {}

    // Returns the answer's value after the check, so that a test can pass ids and revisions on to
    // the next call.
    Json command(const std::string& name, const Json& args = Json::object()) {
        return checked(m_driver.call(name, args), section(reference(), "## Commands"),
                       "`" + name + "`", name);
    }

    Json operation(const std::string& project_id, const std::string& name,
                   const Json& args = Json::object()) {
        return checked(m_driver.service(project_id, name, args),
                       section(reference(), "## Operations of `project_service`"),
                       "\"" + name + "\"", "project_service " + name);
    }

  private:
    Json checked(const Json& answer, const std::string& table, const std::string& row,
                 const std::string& where) {
        // An expectation rather than an assertion, as a fatal assertion cannot be used in a
        // function that returns a value.
        EXPECT_TRUE(answer.contains("ok")) << where << ": " << answer.dump();
        // An answer without "ok" becomes null here, which every shape accepts, so the expectation
        // above is what reports a failed call.
        Json value = answer.value("ok", Json());
        auto cell = answer_cell(table, row);
        EXPECT_TRUE(cell.has_value()) << "the reference has no row for " << where;
        if (cell) {
            auto mismatch = shape_mismatch(value, ShapeReader(*cell).read(), where);
            // The answer is cut to 2000 bytes in the message, since some, such as a PDF as a list
            // of bytes, are long.
            EXPECT_EQ(mismatch, "") << "answer: " << value.dump().substr(0, 2000);
        }
        return value;
    }

    DriverSession& m_driver;
};

TEST(DriverCommandReference, ShapeReaderReadsKeysNestedShapesAndAlternatives) {
    // Three alternatives with prose between them. The words in round brackets are quoted outside
    // any object and must not become keys.
    auto shapes = ShapeReader(R"(`{"files": [{"path", "size"}], "folders": [path, ...]}` or )"
                              R"(`{"state": "ready", "error"}` ("unavailable", else) `[]`)")
                      .read();
    // The lines below index into the result, so a wrong count has to stop the test.
    ASSERT_EQ(shapes.size(), 3u);
    EXPECT_EQ(sorted_keys(shapes[0]), (std::vector<std::string>{"files", "folders"}));
    ASSERT_EQ(shapes[0].keys[0].second.size(), 1u);
    ASSERT_EQ(shapes[0].keys[0].second[0].elements.size(), 1u);
    EXPECT_EQ(sorted_keys(shapes[0].keys[0].second[0].elements[0]),
              (std::vector<std::string>{"path", "size"}));
    // The unquoted "path, ..." is prose, so the list has no element shapes.
    EXPECT_TRUE(shapes[0].keys[1].second[0].elements.empty());
    EXPECT_EQ(sorted_keys(shapes[1]), (std::vector<std::string>{"error", "state"}));
    EXPECT_TRUE(shapes[2].list);

    Json files = {{"files", {{{"path", "a"}, {"size", 1}}}}, {"folders", {"x"}}};
    EXPECT_EQ(shape_mismatch(files, shapes, "x"), "");
    // The outer keys still match, so the difference is found one level down: x.files[0] has extra,
    // path and size where the reference lists path and size.
    files["files"][0]["extra"] = true;
    EXPECT_NE(shape_mismatch(files, shapes, "x"), "");
    // A key with a null value still counts as present; leaving it out, as on the next line, is a
    // mismatch.
    EXPECT_EQ(shape_mismatch(Json{{"state", "ready"}, {"error", nullptr}}, shapes, "x"), "");
    EXPECT_NE(shape_mismatch(Json{{"state", "ready"}}, shapes, "x"), "");
    EXPECT_EQ(shape_mismatch(Json::array(), shapes, "x"), "");
    // With no shapes at all a plain value passes, but an object, even an empty one, or a list
    // holding an object does not.
    EXPECT_EQ(shape_mismatch(Json("text"), {}, "x"), "");
    EXPECT_NE(shape_mismatch(Json::object(), {}, "x"), "");
    EXPECT_NE(shape_mismatch(Json::array({Json{{"a", 1}}}), {}, "x"), "");
}

// The commands and operations that run without a network, a display or the agent, on a small
// LaTeX project, a template, a skill and two synced folders of the driver's own home folder.
TEST(DriverCommandReference, AnswersHaveTheKeysTheReferenceLists) {
    TempDir dir;
    const auto home = dir / "home";
    const auto project = dir / "paper";
    write_text(project / "main.tex", "\\documentclass{article}\n\\begin{document}\n"
                                     "Hello.\n\\end{document}\n");
    write_text(home / "Documents/Quillora/notes/main.tex",
               "\\documentclass{article}\n\\begin{document}\nNotes.\n\\end{document}\n");
    write_text(home / ".codexorvel/templates/letter/main.tex",
               "\\documentclass{article}\n\\begin{document}\nDear.\n\\end{document}\n");
    write_text(dir / "skill-source/SKILL.md",
               "---\nname: tidy\ndescription: Tidies a document.\n---\nTidy it.\n");
    // An editor on PATH, so that `detect_editors` lists one.
    write_program(dir / "bin/code", "exit 0\n");
    // May be null, in which case only the test's own bin folder is put on the path. That folder
    // comes first, so its "code" is the one found.
    const char* path = std::getenv("PATH");
    // Two synced folders: one linked to the server project, one of the same name without a link.
    const Json link = {{"serverUrl", "https://quillora.example"},
                       {"projectId", "p1"},
                       {"name", "Thesis"},
                       {"baseLastModified", 5},
                       {"syncedAt", 6}};
    write_text(dir / "synced/linked/.quillora-sync.json", link.dump());
    std::filesystem::create_directories(dir / "synced/Thesis");

    // HOME too, so that the tools the environment report runs keep their files in the test's.
    DriverSession driver(dir.path(), {{{"HOME", home.string()},
                                       {"PATH", (dir / "bin").string() + ":" + (path ? path : "")}},
                                      {},
                                      {}});
    AnswerChecker check(driver);

    check.command("get_system_info");
    check.command("detect_texlive");
    // An empty list would pass the key check without comparing anything, so the lists prepared for
    // above must also have entries.
    EXPECT_FALSE(check.command("detect_editors").empty());
    EXPECT_FALSE(check.command("list_default_projects").empty());
    check.command("read_clipboard_file_paths");

    Json registered = check.command("project_register", {{"root", project.string()}});
    // Nearly every later call needs this id, hence the assertion that follows.
    std::string id = registered.value("id", "");
    ASSERT_FALSE(id.empty());
    check.command("project_list", {{"projectId", id}});
    Json read = check.command("project_read", {{"projectId", id}, {"path", "main.tex"}});
    check.command("project_mutate", {{"projectId", id}, {"path", "figures"}, {"action", "mkdir"}});
    Json renamed = check.command("project_rename", {{"projectId", id}, {"name", "paper2"}});
    // Uses the root that the rename answered instead of assuming where the project now is.
    check.command("project_relocate", {{"projectId", id}, {"root", renamed.value("root", "")}});
    check.command("project_review", {{"projectId", id}});

    check.operation(id, "history_init");
    check.operation(id, "history_status");
    // Taken before the edit below: its first entry is the starting point for the diff, the file
    // lookup and the restore.
    Json first = check.operation(id, "history_list");
    ASSERT_TRUE(first.is_array() && !first.empty());
    std::string text = "\\documentclass{article}\n\\begin{document}\nHello, again.\n"
                       "\\end{document}\n";
    // Changes the file before the snapshot, giving the diff two different states. The expected
    // revision is the one that project_read answered.
    check.command("project_write", {{"projectId", id},
                                    {"path", "main.tex"},
                                    {"bytes", Json(Bytes(text.begin(), text.end()))},
                                    {"expectedRevision", read.value("revision", "")}});
    Json snapshot = check.operation(id, "history_snapshot", {{"message", "Again"}});
    check.operation(id, "history_list", {{"limit", 10}});
    check.operation(id, "history_diff",
                    {{"fromId", first[0].value("id", "")}, {"toId", snapshot.value("id", "")}});
    check.operation(id, "history_file_at",
                    {{"filePath", "main.tex"}, {"snapshotId", first[0].value("id", "")}});
    check.operation(id, "history_add_label",
                    {{"snapshotId", snapshot.value("id", "")}, {"label", "draft"}});
    check.operation(id, "history_remove_label", {{"label", "draft"}});
    check.operation(id, "history_set_prompt", {{"enabled", true}});
    check.operation(id, "history_retry");
    check.operation(id, "history_restore", {{"snapshotId", first[0].value("id", "")}});

    // The PDF arrives as a JSON list of bytes. The calls after it depend on this run, through the
    // files it leaves or through the bytes themselves.
    Json pdf = check.operation(id, "compile_latex", {{"mainFile", "main.tex"}});
    ASSERT_TRUE(pdf.is_array() && !pdf.empty());
    check.operation(id, "load_existing_pdf", {{"mainFile", "main.tex"}});
    check.operation(id, "synctex_edit", {{"page", 1}, {"x", 150}, {"y", 130}});
    check.operation(id, "project_preview");
    // Turned back into bytes for the digest that names the PDF's revision and for the base64 text
    // given to optimize_pdf.
    Bytes pdf_bytes = pdf.get<Bytes>();
    check.operation(id, "synctex_view",
                    {{"mainFile", "main.tex"},
                     {"filePath", "main.tex"},
                     {"line", 3},
                     {"sourceLine", "Hello."},
                     {"pdfRevision", sha1_hex(pdf_bytes)}});
    check.operation(id, "optimize_pdf", {{"pdfBase64", encode_base64(pdf_bytes)}});
    check.operation(id, "proposal_list");
    check.operation(id, "visual_report");
    check.operation(id, "project_venv_status");

    // A project review stored for a second project, in the plain form an earlier run left.
    const auto reviewed = dir / "reviewed";
    // The same content as the "after" state of the review stored below.
    write_text(reviewed / "main.tex", "v2\n");
    std::string reviewed_id =
        check.command("project_register", {{"root", reviewed.string()}}).value("id", "");
    ASSERT_FALSE(reviewed_id.empty());
    // The file name contains the project id, so the project has to be registered first.
    write_text(dir / "data" / ("review-" + reviewed_id + ".json"),
               Json{{"projectId", reviewed_id},
                    {"active", false},
                    {"historyPrompts", Json::array()},
                    {"historyId", ""},
                    {"visual", nullptr},
                    {"before", {{"main.tex", Json::array({'v', '1', '\n'})}}},
                    {"after", {{"main.tex", Json::array({'v', '2', '\n'})}}}}
                   .dump());
    check.command("project_review", {{"projectId", reviewed_id}});
    check.operation(reviewed_id, "review_refresh");
    check.operation(reviewed_id, "visual_report");
    // Called on the driver directly: an error is the expected answer here, and the checker would
    // report the missing "ok".
    EXPECT_EQ(driver
                  .call("project_write",
                        {{"projectId", reviewed_id}, {"path", "new.tex"}, {"bytes", Json::array()}})
                  .value("error", ""),
              "Project is locked by an agent turn or pending review");
    // Settles the only file of the review, so the project_review after it covers the answer once
    // nothing is left to decide.
    check.command("project_resolve_review_batch",
                  {{"projectId", reviewed_id}, {"paths", {"main.tex"}}, {"undo", false}});
    check.command("project_review", {{"projectId", reviewed_id}});

    Json templates = check.command("template_list");
    ASSERT_TRUE(templates.contains("templates") && !templates["templates"].empty());
    // Id and revision both come from the list just answered, so they belong to the same template.
    check.command("template_create_project", {{"id", templates["templates"][0]["id"]},
                                              {"revision", templates["templates"][0]["revision"]},
                                              {"destination", (dir / "from-template").string()}});

    check.command("get_skill_categories");
    // Must come before list_installed_skills, which would otherwise have nothing to show.
    check.command("import_skill_from_folder", {{"sourcePath", (dir / "skill-source").string()}});
    check.command("check_skills_installed");
    EXPECT_FALSE(check.command("list_installed_skills").empty());

    check.command("environment_report", {{"baseDir", dir.path().string()}});
    check.command("check_uv_status");

    check.command("quillora_sync_meta", {{"projectRoot", (dir / "synced/linked").string()}});
    const std::string synced = (dir / "synced").string();
    // Project p1 is the one named in the link file of synced/linked.
    EXPECT_FALSE(check
                     .command("quillora_find_local_copies", {{"serverUrl", link["serverUrl"]},
                                                             {"projectId", "p1"},
                                                             {"projectName", "Thesis"},
                                                             {"destinationDir", synced},
                                                             {"searchDirs", Json::array()}})
                     .empty());
    // No folder is linked to p2, so a result can only come from the folder name "Thesis".
    EXPECT_FALSE(check
                     .command("quillora_find_local_copies", {{"serverUrl", link["serverUrl"]},
                                                             {"projectId", "p2"},
                                                             {"projectName", "Thesis"},
                                                             {"destinationDir", synced},
                                                             {"searchDirs", Json::array()}})
                     .empty());
    // Kept for last, since the searches above need the link.
    check.command("quillora_unlink_project", {{"projectRoot", (dir / "synced/linked").string()}});
}

} // namespace
} // namespace quillora::testing

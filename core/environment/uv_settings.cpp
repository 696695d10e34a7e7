/*
 * Finds where uv's settings files put its cache, and refuses a project whose own settings put it
 * elsewhere than inside the project. uv_cache_dir_setting reads just enough TOML, line by line, to
 * find one key; it answers with a value, with none, or with a failure when the key seems to be
 * there in a form it does not read. configured_uv_cache takes such a failure as no setting, while
 * check_project_uv_cache turns it into a refusal. Both first ask the environment whether uv reads
 * those files at all.
 */
#include "core/environment/uv_settings.hpp"

#include "platform/fs/file.hpp"
#include "platform/process/executable_file.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace quillora {

namespace {

// Settings files are a few lines; a larger one is not read.
constexpr std::size_t k_settings_limit = 1 << 20;

// The blanks include the carriage return, so lines ending in "\r\n" lose it here once they have
// been split at the line feed.
std::string_view trim(std::string_view text) {
    constexpr std::string_view blanks = " \t\r";
    auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The parts of a dotted key joined by ".", each trimmed and its quotes taken off; none when a
// quote is left open.
std::optional<std::string> key_path(std::string_view raw) {
    // Parts are gathered one at a time so that blanks around the dots go: `tool . "uv"` becomes
    // "tool.uv", the form the wanted key is compared in.
    std::string joined;
    std::string part;
    char quote = 0;
    for (char c : raw) {
        if (quote != 0) {
            if (c == quote)
                quote = 0;
            else
                part += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '.') {
            joined += std::string(trim(part)) + ".";
            part.clear();
        } else {
            part += c;
        }
    }
    if (quote != 0)
        return std::nullopt;
    return joined + std::string(trim(part));
}

// Where the first "=" outside quotes stands in a key line.
std::size_t equals_sign(std::string_view line) {
    // Quotes are followed so that an "=" inside a quoted key is passed over: in `"a=b" = 1` the
    // second one is found.
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (quote != 0) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '=') {
            return i;
        }
    }
    return std::string_view::npos;
}

// A one-line basic ("...") or literal ('...') string, followed by nothing but a comment.
Result<std::string> string_value(std::string_view value) {
    value = trim(value);
    // This test comes before the one for a single quote, since `"""` would otherwise be read as an
    // empty string followed by more text.
    if (value.starts_with("\"\"\"") || value.starts_with("'''"))
        return failure("a multi-line string");
    if (value.empty() || (value.front() != '"' && value.front() != '\''))
        return failure("not a string");
    std::string text;
    std::size_t end = std::string_view::npos;
    // A literal string has no escapes, so the next single quote ends it and a backslash stays as
    // written.
    if (value.front() == '\'') {
        end = value.find('\'', 1);
        if (end != std::string_view::npos)
            text = value.substr(1, end - 1);
    } else {
        for (std::size_t i = 1; i < value.size(); ++i) {
            char c = value[i];
            if (c == '"') {
                end = i;
                break;
            }
            if (c != '\\') {
                text += c;
                continue;
            }
            // A backslash as the last character leaves `end` unset, so the value is reported below
            // as a string left open.
            if (++i == value.size())
                break;
            constexpr std::array<std::pair<char, char>, 7> escapes{{{'\\', '\\'},
                                                                    {'"', '"'},
                                                                    {'t', '\t'},
                                                                    {'n', '\n'},
                                                                    {'r', '\r'},
                                                                    {'b', '\b'},
                                                                    {'f', '\f'}}};
            bool known = false;
            for (auto [written, meant] : escapes)
                if (value[i] == written) {
                    text += meant;
                    known = true;
                }
            if (!known)
                return failure("an escape other than \\\\, \\\", \\t, \\n, \\r, \\b or \\f");
        }
    }
    if (end == std::string_view::npos)
        return failure("a string left open");
    // After the closing quote only blanks or a comment may stand: `"a" # note` gives "a", while
    // `"a" "b"` fails.
    auto rest = trim(value.substr(end + 1));
    if (!rest.empty() && rest.front() != '#')
        return failure("more than one string");
    return text;
}

// How many times a multi-line string's quotes stand in `line`.
std::size_t triple_quotes(std::string_view line) {
    std::size_t count = 0;
    for (std::string_view quotes : {"\"\"\"", "'''"})
        for (auto at = line.find(quotes); at != std::string_view::npos;
             at = line.find(quotes, at + 3))
            ++count;
    return count;
}

// Unset is off. When set, only these four lower-case words mean off, so "1" and "yes" both count
// as on.
bool turned_on(const std::optional<std::string>& value) {
    if (!value)
        return false;
    for (std::string_view off : {"0", "false", "no", "off"})
        if (*value == off)
            return false;
    return true;
}

std::optional<std::filesystem::path> absolute_variable(const char* name) {
    auto value = environment_variable(name);
    if (!value || value->front() != '/')
        return std::nullopt;
    return std::filesystem::path(*value);
}

// The text of an open settings file; none when it is no regular file, is too large or cannot
// be read.
std::optional<std::string> read_settings(File& file) {
    // The type and size are tested before reading, which keeps folders, devices and oversized
    // files from being read at all.
    auto info = file.info();
    if (!info || info->type != EntryType::File || info->size > k_settings_limit)
        return std::nullopt;
    std::string text;
    std::array<std::uint8_t, 8192> buffer{};
    // The size is tested again while reading, as the file may grow after its size was taken. The
    // "<=" lets a file of exactly 1048576 bytes go round once more, meet the end and be accepted.
    while (text.size() <= k_settings_limit) {
        auto got = file.read_some(buffer);
        if (!got)
            return std::nullopt;
        if (*got == 0)
            return text;
        text.append(reinterpret_cast<const char*>(buffer.data()), *got);
    }
    return std::nullopt;
}

std::optional<std::string> read_settings(const std::filesystem::path& path) {
    auto file = open_regular_file(path);
    if (!file)
        return std::nullopt;
    return read_settings(*file);
}

// The cache folder `path` sets: "~/" for the home folder; none for a relative one or none set.
std::optional<std::filesystem::path> cache_set_by(const std::filesystem::path& path,
                                                  const std::filesystem::path& home) {
    auto text = read_settings(path);
    if (!text)
        return std::nullopt;
    // The outer result is a failure to read the setting and the inner one its absence; both count
    // as no cache folder here.
    auto setting = uv_cache_dir_setting(*text, UvSettingsKind::UvToml);
    if (!setting || !*setting)
        return std::nullopt;
    const std::string& value = **setting;
    if (value == "~")
        return home;
    // The "/" is cut off along with the "~", since joining an absolute path would replace `home`:
    // "~/c" must append "c", not "/c".
    if (value.starts_with("~/"))
        return home / value.substr(2);
    if (value.starts_with('/'))
        return std::filesystem::path(value);
    return std::nullopt;
}

// Whether a project's cache-dir `value` names a place beneath `project_path`, by its text.
bool inside_project(const std::string& value, const std::filesystem::path& project_path) {
    // A value starting with "~" is refused outright, because as a relative path its text would
    // look like a folder in the project.
    if (value.empty() || value.starts_with('~'))
        return false;
    // Normalizing first brings hidden steps upwards to the front: "a/../../x" becomes "../x" and
    // is outside. For the project /p, "/p/c" gives "c" and is inside, while "/q" gives "../q" and
    // is not.
    std::filesystem::path path(value);
    std::filesystem::path beneath =
        path.is_relative()
            ? path.lexically_normal()
            : path.lexically_normal().lexically_relative(project_path.lexically_normal());
    return !beneath.empty() && *beneath.begin() != "..";
}

} // namespace

// Walks the lines while remembering the current table, and joins table and key into one dotted
// name to compare: "[tool.uv]" followed by `cache-dir = "c"` gives "tool.uv.cache-dir". The first
// match decides. None means that no line set the key.
Result<std::optional<std::string>> uv_cache_dir_setting(std::string_view text,
                                                        UvSettingsKind kind) {
    const std::string wanted =
        kind == UvSettingsKind::Pyproject ? "tool.uv.cache-dir" : "cache-dir";
    std::string table;
    bool in_multiline = false;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        // An odd number of marks switches the state, and std::exchange hands back the state before
        // this line. So the line that opens a multi-line string is still read as a key line, while
        // the lines inside it and the one closing it are skipped.
        bool was_multiline =
            std::exchange(in_multiline, in_multiline != (triple_quotes(line) % 2 == 1));
        if (was_multiline || line.empty() || line.front() == '#')
            continue;
        if (line.starts_with("[[")) {
            table = "[[]]"; // an array of tables: never the table looked for
            continue;
        }
        if (line.front() == '[') {
            auto close = line.find(']');
            auto name = key_path(line.substr(1, close == std::string_view::npos ? 0 : close - 1));
            // A table name with an open quote becomes "[]", which no wanted key begins with, so
            // the keys below it are not mistaken for the one sought.
            table = name.value_or("[]");
            continue;
        }
        auto equals = equals_sign(line);
        if (equals == std::string_view::npos)
            continue;
        auto key = key_path(line.substr(0, equals));
        if (!key)
            continue;
        std::string full = table.empty() ? *key : table + "." + *key;
        auto value = line.substr(equals + 1);
        if (full == wanted) {
            auto read = string_value(value);
            if (!read)
                return failure(read.error());
            return std::optional<std::string>(std::move(*read));
        }
        // Catches the key written inside a parent's value: `uv = { cache-dir = "x" }` under
        // "[tool]" has the full name "tool.uv", a prefix of the wanted one. Such a table is not
        // taken apart but reported. In a uv.toml the wanted key has no parent, so this does not
        // apply.
        if (wanted.starts_with(full + ".") && value.find("cache-dir") != std::string_view::npos)
            return failure("an inline table");
    }
    return std::optional<std::string>();
}

// When this is false, check_project_uv_cache passes without opening the project's files.
bool uv_reads_project_settings() {
    return !environment_variable("UV_CONFIG_FILE") &&
           !turned_on(environment_variable("UV_NO_CONFIG"));
}

// Tries the sources in order of precedence. On none, confine_setup_child falls back to "uv" in the
// user's cache folder.
std::optional<std::filesystem::path> configured_uv_cache(const std::filesystem::path& home) {
    if (turned_on(environment_variable("UV_NO_CONFIG")))
        return std::nullopt;
    // A file named by the environment takes the place of the user's and the system's, so a
    // relative name or a file without a usable cache-dir gives none instead of going on to those.
    if (environment_variable("UV_CONFIG_FILE")) {
        auto file = absolute_variable("UV_CONFIG_FILE");
        return file ? cache_set_by(*file, home) : std::nullopt;
    }
    auto config_home = absolute_variable("XDG_CONFIG_HOME").value_or(home / ".config");
    // A user's file that sets no usable cache folder does not end the search; the system's files
    // are tried next.
    if (auto user = cache_set_by(config_home / "uv" / "uv.toml", home))
        return user;
    // The system's: the first of these files there is.
    std::vector<std::filesystem::path> system;
    // "/a:b:/c" adds /a/uv/uv.toml and /c/uv/uv.toml; the relative "b" is left out.
    // /etc/uv/uv.toml is put behind them all.
    if (auto dirs = environment_variable("XDG_CONFIG_DIRS")) {
        std::string_view rest = *dirs;
        while (!rest.empty()) {
            auto colon = rest.find(':');
            auto dir = rest.substr(0, colon);
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
            if (dir.starts_with('/'))
                system.push_back(std::filesystem::path(dir) / "uv" / "uv.toml");
        }
    }
    system.emplace_back("/etc/uv/uv.toml");
    for (const auto& file : system) {
        auto exists = file_info_if_present(file, Links::Follow);
        // The first file present decides even when it sets no cache folder; later ones are not
        // consulted.
        if (exists && *exists)
            return cache_set_by(file, home);
    }
    return std::nullopt;
}

// confine_setup_child calls this before it works out the places uv may write to, so a refusal
// comes before any cache folder is made.
Status check_project_uv_cache(const Folder& project, const std::filesystem::path& project_path) {
    if (!uv_reads_project_settings())
        return {};
    // uv takes the project's uv.toml when there is one, else its pyproject.toml.
    constexpr std::array<std::pair<const char*, UvSettingsKind>, 2> files{
        {{"uv.toml", UvSettingsKind::UvToml}, {"pyproject.toml", UvSettingsKind::Pyproject}}};
    for (auto [name, kind] : files) {
        // Never read through a link: its target's text is no part of the project, and an answer
        // would carry it.
        OpenOptions options;
        options.links = Links::NoFollow;
        // Opening a named pipe would otherwise wait for a writer; read_settings then turns away
        // whatever is no regular file.
        options.blocking = Blocking::NoWait;
        auto file = project.open_file(name, options);
        if (!file)
            continue;
        auto text = read_settings(*file);
        if (!text)
            continue;
        const std::string key =
            kind == UvSettingsKind::Pyproject ? "[tool.uv] cache-dir" : "cache-dir";
        const std::string place = lossy_path_text(project_path / name);
        const std::string why =
            "uv's cache may be moved outside a project only by the user's own settings "
            "(~/.config/uv/uv.toml or UV_CACHE_DIR)";
        auto setting = uv_cache_dir_setting(*text, kind);
        // A setting that is present but not understood is refused and not passed over, since uv
        // may understand it and follow it.
        if (!setting)
            return failure(place + ": its " + key + " cannot be read (" + setting.error() +
                           "), so it may lead outside the project; " + why);
        if (*setting && !inside_project(**setting, project_path))
            return failure(place + ": its " + key + " \"" + **setting +
                           "\" is outside the project; " + why);
        // The first file that could be read settles the matter, whether or not it sets the key, so
        // pyproject.toml is not looked at after a readable uv.toml.
        return {};
    }
    return {};
}

} // namespace quillora

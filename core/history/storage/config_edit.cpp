#include "core/history/storage/config_edit.hpp"

#include "platform/fs/file_status.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/json/json_store.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>

namespace quillora {

namespace {

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// The section a header line opens ("core"), or "" for one with a sub-section or an older dotted
// name, which no name given here sets.
std::string section_of(std::string_view line) {
    auto name = line.substr(1);
    std::size_t end = 0;
    while (end < name.size() &&
           (std::isalnum(static_cast<unsigned char>(name[end])) || name[end] == '-'))
        ++end;
    if (end == name.size() || name[end] != ']')
        return "";
    return lowered(name.substr(0, end));
}

// The key a line of a section sets, lowered; "" when it sets none.
std::string key_of(std::string_view line) {
    std::size_t end = 0;
    while (end < line.size() &&
           (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '-'))
        ++end;
    if (end == 0)
        return "";
    auto rest = line.substr(end);
    while (!rest.empty() && is_blank(rest.front()))
        rest.remove_prefix(1);
    if (!rest.empty() && rest.front() != '=' && rest.front() != '#' && rest.front() != ';' &&
        rest.front() != '\r' && rest.front() != '\n')
        return "";
    return lowered(line.substr(0, end));
}

// How a value read so far goes on: inside double quotes, and whether the line just read
// continues on the next one (a backslash escaping its end, outside a comment).
struct ValueScan {
    bool quoted = false;
    bool continued = false;
};

// Reads one line of a value (from its start: a key holds no backslash, quote or comment sign).
void scan_value_line(std::string_view line, ValueScan& scan) {
    scan.continued = false;
    for (std::size_t at = 0; at < line.size(); ++at) {
        char c = line[at];
        if (c == '\\') {
            auto rest = line.substr(at + 1);
            if (rest.empty() || rest == "\n" || rest == "\r\n") {
                scan.continued = true;
                return;
            }
            ++at; // the escaped character
        } else if (c == '"') {
            scan.quoted = !scan.quoted;
        } else if (!scan.quoted && (c == ';' || c == '#')) {
            return; // a comment runs to the end of the line, backslashes and all
        }
    }
}

} // namespace

std::optional<std::string> config_without(std::string_view text,
                                          const std::vector<std::string>& names) {
    std::string kept;
    std::string section;
    bool removed = false;
    bool dropping = false;
    ValueScan value;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        auto line = text.substr(start, end == std::string_view::npos ? end : end - start + 1);
        start = end == std::string_view::npos ? text.size() : end + 1;
        if (value.continued) {
            // The next line of a value, never a key or a section of its own.
            scan_value_line(line, value);
            if (!dropping)
                kept += line;
            continue;
        }
        value = ValueScan{};
        dropping = false;
        auto body = line;
        while (!body.empty() && is_blank(body.front()))
            body.remove_prefix(1);
        if (body.starts_with('[')) {
            section = section_of(body);
        } else if (auto key = key_of(body); !key.empty()) {
            scan_value_line(body, value);
            auto full = section + "." + key;
            if (!section.empty() &&
                std::any_of(names.begin(), names.end(),
                            [&](const std::string& name) { return lowered(name) == full; })) {
                removed = true;
                dropping = true;
                continue;
            }
        }
        kept += line;
    }
    if (!removed)
        return std::nullopt;
    return kept;
}

Status remove_config_entries(StepMarker& marker, const std::filesystem::path& git_folder,
                             const std::filesystem::path& through,
                             const std::vector<std::string>& names) {
    auto folder = TRY(Folder::open(through, Links::Follow));
    auto config = through / "config";
    auto noted = git_folder / "config.lock";
    auto text = TRY(read_file_text(config));
    auto edited = config_without(text, names);
    if (!edited)
        return {};
    auto lock = TRY(marker.make_lock(folder, "config.lock", noted, *edited));
    // A git that changed the file between our reading and our lock keeps its change: the edit
    // is made only on the text still there once the lock is ours, as git reads it.
    auto failed = std::string("the configuration changed while it was being edited");
    if (auto now = read_file_text(config); now && *now == text) {
        auto renamed = folder.rename("config.lock", folder, "config", Replace::Existing);
        if (renamed) {
            (void)marker.note_released(noted);
            return {};
        }
        failed = renamed.error();
    }
    // Ours only while it is still the file made.
    if (auto there = folder.info("config.lock"); there && there->identity() == lock.info.identity())
        (void)folder.remove("config.lock", EntryType::File);
    (void)marker.note_released(noted);
    return failure(failed);
}

} // namespace quillora

#pragma once

#include "core/backend/backend.hpp"
#include "core/templates/template_rules.hpp"
#include "platform/runtime/memory_account.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// A private template read whole from its folder of the library and checked. Every call of
// resolve_template reads the folder afresh; nothing is cached.
struct ResolvedTemplate {
    std::string id;          // as requested: "private:<folder>"
    std::string name;        // template.json's name, or the folder part when missing or blank
    std::string description; // "" when missing
    std::string category;    // one of starter, professional, academic, creative
    std::vector<std::string> tags;
    std::string main_file;            // one of the template's ".tex" keys
    std::string revision;             // content hash, 40 lower-case hex digits
    std::vector<std::string> folders; // every kept folder key, empty ones included, ascending
    TemplateFiles files;              // every kept file but the top-level "template.json"
    MemoryAccount::Charge room;       // what `files` hold in the process's memory account
};

inline constexpr const char* k_template_changed_message =
    "Template changed. Refresh the template gallery and try again.";

// The library folder: the home folder joined with ".codexorvel/templates". Never created here.
std::filesystem::path template_library_root(const Backend& backend);

// Loads and checks the template "private:<folder>". Fails with "Unknown private template", the
// relative-path rule's text, "Template is unavailable: <error>", "Template must be a directory,
// not a symlink", the walk's texts, "Invalid template.json: <reader's message>", "mainFile must
// name an existing .tex file", "Add a .tex file to this folder", "Several main documents found;
// set mainFile in template.json" or "Unknown category in template.json"; "Backend is shutting
// down" once the shutdown has begun while it reads. Only reads; blocking; any thread.
//
// The files are read through the process's memory account: a file, or the files together, past
// what its whole lets one read hold are refused at once by name ("<path>: larger than the <n>
// bytes the program may hold"), and the room they hold goes with the result.
//
// With TemplateContent::Hash the files are not kept (`files` stays empty): each is read a buffer
// at a time for the main document's search and the revision, so that a listing costs a buffer
// whatever the files hold.
enum class TemplateContent { Read, Hash };
[[nodiscard]] Result<ResolvedTemplate>
resolve_template(const Backend& backend, std::string_view id,
                 TemplateContent content = TemplateContent::Read);

// resolve_template, then "Template changed. Refresh the template gallery and try again." when
// the revision is not `revision` byte for byte. A check made while the files are held already
// asks for TemplateContent::Hash, which never holds them a second time.
[[nodiscard]] Result<ResolvedTemplate>
check_template_revision(const Backend& backend, std::string_view id, std::string_view revision,
                        TemplateContent content = TemplateContent::Read);

// Adds the kept files and folder keys below `folder` (inside the template folder `root`), depth
// first in the system's listing order. Skipped names are passed over; a link that is not skipped
// fails with "Symlinks are not supported: <path>"; a key that breaks the relative-path rule,
// a folder that cannot be listed or a file that cannot be read ("<path>: <error>"; a named pipe,
// a device or a socket "<path>: not a regular file", never opened) ends the walk. The files are
// read once the walk is done, their listed sizes counted in `room` first (waiting for room in the
// process's memory account while it holds none): a file past what the whole lets one read hold,
// or all of them together, is refused before any is read ("<path>: larger than the <n> bytes the
// program may hold", the path of the file or of `folder`). `stop` is asked before each entry and
// each read: once raised the walk ends with "Backend is shutting down".
[[nodiscard]] Status read_template_files(const std::filesystem::path& root,
                                         const std::filesystem::path& folder, TemplateFiles& files,
                                         std::vector<std::string>& folders,
                                         MemoryAccount::Charge& room, const ShutdownCheck& stop);

// The SHA-1 over every file (key length, key, content length, content; lengths as unsigned
// 64-bit little-endian numbers) in key order, then every folder key (length, key) in order.
std::string template_revision(const TemplateFiles& files, const std::vector<std::string>& folders);

} // namespace quillora

/*
 * Works on a project's virtual environment through the project's handle, refusing one whose folder
 * or "bin" is a symbolic link. open judges both and enters them once; the other methods then enter
 * "bin" again before they read, link or hand out the folder, because they share the handle's
 * current folder. An environment that is not there opens successfully and reads as empty.
 */
#include "core/environment/held_venv.hpp"

#include "platform/fs/os_error.hpp"

#include <cerrno>

namespace quillora {

namespace {

std::string unsafe(const std::filesystem::path& path) {
    return std::string(HeldVenv::k_unsafe_prefix) + path.string() +
           " is a symbolic link; remove it and try again";
}

} // namespace

Result<HeldVenv> HeldVenv::open(ProjectHandle& project, const std::filesystem::path& venv) {
    // Only the last part of `venv` is looked up, in the project's top folder entered next; the
    // full path serves the error texts.
    std::string name = venv.filename().string();
    TRY(project.enter(""));
    auto own = TRY(project.info(name));
    // Followed, a ".venv" linking to "/opt/x" would make later writes land outside the project.
    if (own && own->type == EntryType::Link)
        return failure(unsafe(venv));
    HeldVenv held(project, name);
    // Nothing there, or no folder (a file named ".venv"): the environment holds nothing.
    held.m_folder = own && own->type == EntryType::Folder;
    if (!held.m_folder)
        return held;
    auto entered = held.m_project->enter_existing(name);
    if (!entered)
        return failure(venv.string() + ": " + entered.error());
    auto bin = TRY(held.m_project->info("bin"));
    if (bin && bin->type == EntryType::Link)
        return failure(unsafe(venv / "bin"));
    if (bin && bin->type == EntryType::Folder) {
        // Entered once here, so that a later swap of the folder is found (check_in_place).
        auto in_bin = held.m_project->enter_existing(held.bin());
        if (!in_bin)
            return failure((venv / "bin").string() + ": " + in_bin.error());
    }
    return held;
}

// None covers a missing environment, a missing "bin" and a missing entry alike.
Result<std::optional<FileInfo>> HeldVenv::bin_entry(const std::string& name) {
    if (!m_folder || !TRY(m_project->enter_existing(bin())))
        return std::optional<FileInfo>();
    return m_project->info(name);
}

Result<std::vector<std::string>> HeldVenv::bin_names() {
    std::vector<std::string> names;
    if (!m_folder || !TRY(m_project->enter_existing(bin())))
        return names;
    auto folder = TRY(m_project->current_folder());
    // Names come in the order the folder yields them, unsorted; a read error discards those
    // already gathered.
    for (;;) {
        auto entry = TRY(folder.next());
        if (!entry)
            return names;
        names.emplace_back(entry->name);
    }
}

Status HeldVenv::write_bin_file(const std::string& name, const std::string& text) {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    // Mode 0755: everyone may run the file, only its owner may write it.
    auto written = write_tree_file(*m_project, bin() + "/" + name, bytes,
                                   FilePermissions{FilePermissions::Kind::Exact, 0755});
    if (!written)
        return failure(written.error());
    return {};
}

Result<bool> HeldVenv::link_in_bin(const std::string& name, const std::string& target) {
    TRY(m_project->enter(bin()));
    auto folder = TRY(m_project->current_folder());
    bool made = TRY(folder.create_link(name.c_str(), target));
    // A failure here replaces `made` but does not remove a link just created.
    TRY(m_project->check());
    return made;
}

Result<Folder> HeldVenv::bin_folder() {
    // Unlike the reading methods, this one fails when "bin" is missing, as there is no folder to
    // return.
    if (!m_folder || !TRY(m_project->enter_existing(bin())))
        return failure(bin() + ": " + os_error_text(ENOENT));
    return m_project->current_folder();
}

Status HeldVenv::check_in_place() {
    TRY(m_project->enter_existing(bin()));
    return m_project->check();
}

} // namespace quillora

#include "core/environment/setup_confinement.hpp"

#include "core/environment/uv_settings.hpp"
#include "platform/process/executable_file.hpp"
#include "platform/text/lossy_utf8.hpp"

namespace quillora {

namespace {

// A folder named by the environment variable `name` when it is set to an absolute path.
std::optional<std::filesystem::path> folder_variable(const char* name) {
    auto value = environment_variable(name);
    if (!value || value->empty() || value->front() != '/')
        return std::nullopt;
    return std::filesystem::path(*value);
}

// The parent of a folder named by its path, a trailing "/" left out.
std::filesystem::path parent_of(const std::filesystem::path& folder) {
    auto path = folder;
    if (!path.has_filename())
        path = path.parent_path();
    return path.parent_path();
}

// Whether `folder` is the home folder, one holding it or the root, by their paths' text.
bool holds_home(const std::filesystem::path& folder, const std::filesystem::path& home) {
    auto beneath = home.lexically_normal().lexically_relative(folder.lexically_normal());
    return !beneath.empty() && *beneath.begin() != "..";
}

} // namespace

Result<SetupConfinement> confine_setup_child(const Backend& backend, const Folder& project_folder,
                                             SetupChild child) {
    if (child == SetupChild::Uv) {
        auto project_path = TRY(project_folder.location());
        TRY(check_project_uv_cache(project_folder, project_path));
    }
    auto home = folder_variable("HOME").value_or(backend->home);
    auto cache_home = folder_variable("XDG_CACHE_HOME").value_or(home / ".cache");
    auto data_home = folder_variable("XDG_DATA_HOME");
    // uv's own storage is made as uv would make it; a folder whose making has effects beyond
    // that is allowed only when it is there already. Made folders come first, so that the user's
    // cache folder is there once uv's cache in it is made.
    auto uv_cache = folder_variable("UV_CACHE_DIR");
    if (!uv_cache)
        uv_cache = configured_uv_cache(home);
    std::vector<AllowedFolder> beneath{
        {project_folder.handle_path(), WhenMissing::Skip},
        {backend->temp, WhenMissing::Skip},
        {uv_cache.value_or(cache_home / "uv"), WhenMissing::Make},
        {data_home.value_or(home / ".local" / "share") / "uv", WhenMissing::Make},
    };
    for (const char* name : {"UV_PYTHON_INSTALL_DIR", "UV_PYTHON_CACHE_DIR"})
        if (auto folder = folder_variable(name))
            beneath.push_back({*folder, WhenMissing::Make});
    // Python's pip installer keeps its cache in the user's cache folder.
    beneath.push_back({cache_home, WhenMissing::Skip});
    // Where uv links the executables of a Python it downloads: made, it would change the user's
    // search path at the next login.
    auto bin = folder_variable("UV_PYTHON_BIN_DIR");
    if (!bin)
        bin = folder_variable("XDG_BIN_HOME");
    if (!bin && data_home)
        bin = parent_of(*data_home) / "bin";
    beneath.push_back({bin.value_or(home / ".local" / "bin"), WhenMissing::Skip});
    // A place named by the environment or uv's settings that is the whole home folder (a cache-dir
    // of "~") or holds it (of "/" or "~/..") would leave the child free to write everywhere
    // there: refused rather than allowed.
    for (std::size_t i = 2; i < beneath.size(); ++i)
        if (holds_home(beneath[i].path, home) || beneath[i].path.lexically_normal() == "/")
            return failure(lossy_path_text(beneath[i].path) +
                           ": uv's settings or the environment name the home folder or a folder "
                           "holding it as a place of uv's own; a set-up's child may not write "
                           "there");
    beneath.push_back({"/dev", WhenMissing::Skip});
    SetupConfinement setup;
    setup.confinement = TRY(WriteConfinement::make(beneath));
    setup.environment = {{"TMPDIR", backend->temp.string()}};
    return setup;
}

} // namespace quillora

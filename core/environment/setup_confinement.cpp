#include "core/environment/setup_confinement.hpp"

#include "core/environment/uv_settings.hpp"
#include "platform/process/executable_file.hpp"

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
    beneath.push_back({"/dev", WhenMissing::Skip});
    SetupConfinement setup;
    setup.confinement = TRY(WriteConfinement::make(beneath));
    setup.environment = {{"TMPDIR", backend->temp.string()}};
    return setup;
}

} // namespace quillora

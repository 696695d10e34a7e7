#include "core/environment/setup_confinement.hpp"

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

} // namespace

Result<SetupConfinement> confine_setup_child(const Backend& backend, const Folder& project_folder) {
    auto home = folder_variable("HOME").value_or(backend->home);
    std::vector<std::filesystem::path> beneath{
        project_folder.handle_path(),
        backend->temp,
        folder_variable("XDG_CACHE_HOME").value_or(home / ".cache"),
        folder_variable("XDG_DATA_HOME").value_or(home / ".local" / "share") / "uv",
        "/dev",
    };
    for (const char* name : {"UV_CACHE_DIR", "UV_PYTHON_INSTALL_DIR", "UV_PYTHON_CACHE_DIR"})
        if (auto folder = folder_variable(name))
            beneath.push_back(*folder);
    SetupConfinement setup;
    setup.confinement = TRY(WriteConfinement::make(beneath));
    setup.environment = {{"TMPDIR", backend->temp.string()}};
    return setup;
}

} // namespace quillora

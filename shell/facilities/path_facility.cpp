// The page's path facility: path texts taken apart and put together the way the front end's
// file dialogs and project paths need, and the folders the application knows by name.

#include "platform/fs/known_folders.hpp"
#include "shell/app_folders.hpp"
#include "shell/facilities/facility_table.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <functional>

namespace quillora {

namespace {

namespace fs = std::filesystem;

// The path without trailing separators ("/" stays "/").
std::string trimmed(std::string path) {
    // The size test comes first, so back() is never called on an empty string; an empty path stays
    // empty and "///" ends as "/".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Works on the text alone: lexically_normal reads no disk and follows no links. For example
// "a/b/../c/" becomes "a/c/" and then, trimmed, "a/c"; an empty path answers "." rather than an
// empty text.
std::string normalized(const fs::path& path) {
    if (path.empty())
        return ".";
    std::string text = path.lexically_normal().string();
    return text.empty() ? "." : trimmed(text);
}

// Trimming comes first because the filename of "a/b/" would otherwise be empty. The suffix may
// come with or without its dot: for "/a/b.txt", both "txt" and ".txt" leave "b".
std::string base_name(const std::string& path, const std::optional<std::string>& suffix) {
    std::string name = fs::path(trimmed(path)).filename().string();
    if (name == "/")
        name.clear();
    if (suffix && !suffix->empty()) {
        std::string ending = suffix->front() == '.' ? *suffix : "." + *suffix;
        // The strict size test keeps a name that is nothing but the ending: ".txt" with "txt"
        // stays ".txt" instead of becoming empty.
        if (name.size() > ending.size() && name.ends_with(ending))
            name.resize(name.size() - ending.size());
    }
    return name;
}

// "/a/b/" gives "/a", "/a" gives "/", and a bare "b" or an empty path gives ".".
std::string folder_name(const std::string& path) {
    std::string clean = trimmed(path);
    if (clean == "/")
        return "/";
    fs::path parent = fs::path(clean).parent_path();
    if (parent.empty())
        return ".";
    return trimmed(parent.string());
}

// Goes through base_name without a suffix, so trailing separators do not hide the name. "b.tar.gz"
// gives "gz"; ".profile" gives an empty text, since a leading dot starts no extension.
std::string extension(const std::string& path) {
    std::string name = base_name(path, std::nullopt);
    std::string ext = fs::path(name).extension().string();
    return ext.empty() ? "" : ext.substr(1);
}

Result<fs::path> home() {
    return home_folder();
}

// The folders a page may ask for by name; each answers its absolute path.
Result<fs::path> known_directory(std::string_view name) {
    auto user_folder = [](const char* key, const char* fallback) -> Result<fs::path> {
        return xdg_user_folder(TRY(home()), key, fallback);
    };
    // The pointer to member picks one field from the full set of folders, which is asked for
    // afresh on each call.
    auto app_folder = [](fs::path ApplicationFolders::*member) -> Result<fs::path> {
        ApplicationFolders folders = application_folders(TRY(home()));
        return folders.*member;
    };
    auto xdg = [](const char* variable, const char* fallback) -> Result<fs::path> {
        const char* value = std::getenv(variable);
        // A value that is unset, empty or relative falls through to the folder under home. Home is
        // looked up only then, so an absolute value answers even where no home folder can be
        // found.
        if (value && value[0] == '/')
            return fs::path(value);
        return TRY(home()) / fallback;
    };
    if (name == "home")
        return home();
    if (name == "temp")
        return system_temp_folder();
    if (name == "data" || name == "localData")
        return xdg("XDG_DATA_HOME", ".local/share");
    if (name == "config")
        return xdg("XDG_CONFIG_HOME", ".config");
    if (name == "cache")
        return xdg("XDG_CACHE_HOME", ".cache");
    if (name == "document")
        return user_folder("DOCUMENTS", "Documents");
    if (name == "download")
        return user_folder("DOWNLOAD", "Downloads");
    if (name == "desktop")
        return user_folder("DESKTOP", "Desktop");
    if (name == "picture")
        return user_folder("PICTURES", "Pictures");
    if (name == "video")
        return user_folder("VIDEOS", "Videos");
    if (name == "audio")
        return user_folder("MUSIC", "Music");
    if (name == "public")
        return user_folder("PUBLICSHARE", "Public");
    if (name == "template")
        return user_folder("TEMPLATES", "Templates");
    if (name == "appData")
        return app_folder(&ApplicationFolders::data);
    if (name == "appLocalData")
        return app_folder(&ApplicationFolders::local_data);
    if (name == "appConfig")
        return app_folder(&ApplicationFolders::config);
    if (name == "appCache")
        return app_folder(&ApplicationFolders::cache);
    if (name == "appLog")
        return app_folder(&ApplicationFolders::log);
    // Names match exactly, case included, so "Home" ends here.
    return failure(fmt::format("unknown directory `{}`", name));
}

} // namespace

// Registers the path commands. The handlers keep no state between calls, and a failed TRY, on an
// argument or a folder lookup, returns at once as the command's failure.
void add_path_facility(FacilityTable& table) {
    table.add_sync("plugin:path|basename", [](CommandCall& call) -> CommandOutcome {
        std::string path = TRY(call.text("path"));
        std::optional<std::string> ext = TRY(call.optional_text("ext"));
        return Reply(Json(base_name(path, ext)));
    });
    table.add_sync("plugin:path|dirname", [](CommandCall& call) -> CommandOutcome {
        return Reply(Json(folder_name(TRY(call.text("path")))));
    });
    table.add_sync("plugin:path|extname", [](CommandCall& call) -> CommandOutcome {
        return Reply(Json(extension(TRY(call.text("path")))));
    });
    table.add_sync("plugin:path|is_absolute", [](CommandCall& call) -> CommandOutcome {
        return Reply(Json(fs::path(TRY(call.text("path"))).is_absolute()));
    });
    table.add_sync("plugin:path|normalize", [](CommandCall& call) -> CommandOutcome {
        return Reply(Json(normalized(TRY(call.text("path")))));
    });
    table.add_sync("plugin:path|join", [](CommandCall& call) -> CommandOutcome {
        fs::path joined;
        // Appending with /= lets an absolute part replace everything before it: "a", "/b", "c"
        // gives "/b/c". An empty list gives ".".
        for (const std::string& part : TRY(call.texts("paths")))
            joined /= part;
        return Reply(Json(normalized(joined)));
    });
    table.add_sync("plugin:path|resolve", [](CommandCall& call) -> CommandOutcome {
        std::error_code error;
        // Starting from the working directory makes relative parts absolute: in "/w", the parts
        // "a" and "../b" give "/w/b".
        fs::path resolved = fs::current_path(error);
        for (const std::string& part : TRY(call.texts("paths")))
            resolved /= part;
        return Reply(Json(normalized(resolved)));
    });
    table.add_sync("plugin:path|resolve_directory", [](CommandCall& call) -> CommandOutcome {
        std::string directory = TRY(call.text("directory"));
        std::optional<std::string> path = TRY(call.optional_text("path"));
        fs::path folder = TRY(known_directory(directory));
        // Without a path the folder itself is answered; an absolute path replaces the folder, by
        // the same rule of /= as in join.
        if (path)
            folder /= *path;
        return Reply(Json(normalized(folder)));
    });
}

} // namespace quillora

#include "platform/fs/stray_temporaries.hpp"

#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/uuid.hpp"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quillora {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view k_suffix = ".tmp";
constexpr std::size_t k_uuid_length = 36;

// A UUID as new_uuid_v4 makes them, of its variant too.
bool is_new_uuid_text(std::string_view text) {
    return is_uuid_v4_text(text) &&
           (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

// The stem of a temporary's name, or nothing when the name is not one.
std::optional<std::string_view> temporary_stem(std::string_view name) {
    constexpr std::size_t tail = 1 + k_uuid_length + k_suffix.size();
    if (name.size() <= tail || !name.ends_with(k_suffix))
        return std::nullopt;
    auto dot = name.size() - tail;
    if (name[dot] != '.' || !is_new_uuid_text(name.substr(dot + 1, k_uuid_length)))
        return std::nullopt;
    return name.substr(0, dot);
}

// Removes the regular files of `folder` whose names are temporaries of one of `stems` (of any
// stem when `stems` is null).
void remove_temporaries(Folder& folder, const std::set<std::string>* stems) {
    std::vector<std::string> found;
    for (;;) {
        auto entry = folder.next();
        if (!entry || !*entry)
            break;
        if ((*entry)->type != EntryType::File)
            continue;
        auto stem = temporary_stem((*entry)->name_view());
        if (stem && (!stems || stems->contains(std::string(*stem))))
            found.emplace_back((*entry)->name);
    }
    for (const auto& name : found)
        (void)folder.remove(name.c_str(), EntryType::File);
}

void remove_temporaries(const fs::path& folder, const std::set<std::string>* stems) {
    auto opened = Folder::open(folder, Links::NoFollow);
    if (opened)
        remove_temporaries(*opened, stems);
}

} // namespace

bool is_atomic_temporary_name(std::string_view name) {
    return temporary_stem(name).has_value();
}

void remove_atomic_temporaries_beside(const std::vector<fs::path>& targets) {
    std::map<fs::path, std::set<std::string>> stems_by_folder;
    for (const auto& target : targets) {
        if (!target.has_parent_path() || !target.has_filename())
            continue;
        stems_by_folder[target.parent_path()].insert(target.stem().string());
    }
    for (const auto& [folder, stems] : stems_by_folder)
        remove_temporaries(folder, &stems);
}

void remove_atomic_temporaries_in(const fs::path& folder) {
    remove_temporaries(folder, nullptr);
}

void remove_atomic_temporaries_of(Folder& folder, const std::set<std::string>& stems) {
    remove_temporaries(folder, &stems);
}

timespec file_clock_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

bool is_before(const timespec& time, const timespec& moment) {
    return time.tv_sec < moment.tv_sec ||
           (time.tv_sec == moment.tv_sec && time.tv_nsec < moment.tv_nsec);
}

bool remove_abandoned_temporary(Folder& folder, const std::string& name, const timespec& before) {
    auto info = folder.info(name.c_str());
    if (!info || info->type != EntryType::File || !is_before(info->modified, before))
        return false;
    // A write in progress (of this process or another instance) holds its temporary's lock until
    // it has renamed it (hold_atomic_temporary): only an unheld one is removed, while this holds
    // the lock, so no write can begin to rely on it meanwhile.
    int fd = ::openat(folder.native_handle(), name.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat opened {};
    bool removed = false;
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
        FileIdentity{static_cast<std::uint64_t>(opened.st_dev),
                     static_cast<std::uint64_t>(opened.st_ino)} == info->identity() &&
        ::flock(fd, LOCK_SH | LOCK_NB) == 0)
        removed = static_cast<bool>(folder.remove(name.c_str(), EntryType::File));
    ::close(fd);
    return removed;
}

std::size_t remove_atomic_temporaries_written_before(Folder& folder, const timespec& before) {
    std::vector<std::string> found;
    for (;;) {
        auto entry = folder.next();
        if (!entry || !*entry)
            break;
        if ((*entry)->type == EntryType::File && temporary_stem((*entry)->name_view()))
            found.emplace_back((*entry)->name);
    }
    std::size_t removed = 0;
    for (const auto& name : found) {
        if (remove_abandoned_temporary(folder, name, before))
            ++removed;
    }
    return removed;
}

} // namespace quillora

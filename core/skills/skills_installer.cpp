#include "core/skills/skills_installer.hpp"

#include "core/backend/lifecycle.hpp"
#include "core/skills/download_client.hpp"
#include "core/skills/skill_folders.hpp"
#include "core/skills/skill_sources.hpp"
#include "core/skills/skills_archive.hpp"
#include "platform/fs/file_lock.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_operations.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/net/http_status.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/uuid.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>

namespace quillora {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

nlohmann::ordered_json skills_install_result_json(const SkillsInstallResult& result) {
    nlohmann::ordered_json json;
    json["success"] = result.success;
    json["skills_installed"] = result.skills_installed;
    json["target_dir"] = result.target_dir;
    json["message"] = result.message;
    return json;
}

namespace {

std::function<void(InstallStep)>& step_hook() {
    static std::function<void(InstallStep)> hook;
    return hook;
}

void install_step(InstallStep step) {
    if (auto& hook = step_hook())
        hook(step);
}

constexpr std::uint64_t k_mebibyte = 1 << 20;
constexpr std::uint64_t k_reserve_limit = 64 * k_mebibyte;
constexpr const char* k_timed_out =
    "Skills installation timed out after 420 seconds. Check your network or try again later.";

enum class Interrupt { Shutdown, TimedOut };

// One installation: its log, and the two things that may stop it at a waiting point.
class Installation {
  public:
    Installation(const Backend& backend, EventSink& sink, const InstallLimits& limits)
        : m_shutdown(backend.shutdown_check()), m_signal(backend.subscribe_shutdown()),
          m_sink(sink), m_limits(limits), m_deadline(Clock::now() + limits.whole) {}

    void log(std::string_view line) { skills_log(m_sink, line); }
    const InstallLimits& limits() const { return m_limits; }
    std::optional<Interrupt> interrupt() const { return m_interrupt; }

    // Whether the installation must stop here; remembers why.
    bool should_stop() {
        if (!m_interrupt && shutdown_raised())
            m_interrupt = Interrupt::Shutdown;
        if (!m_interrupt && Clock::now() >= m_deadline)
            m_interrupt = Interrupt::TimedOut;
        return m_interrupt.has_value();
    }

    // Whether the shutdown signal has come (remembered as the reason to stop); the unpacking
    // and the staging copy stop for it, never for the time limit.
    bool shutdown_seen() {
        if (!m_interrupt && shutdown_raised())
            m_interrupt = Interrupt::Shutdown;
        return m_interrupt == Interrupt::Shutdown;
    }

    // Whether the shutdown signal has come, without making it the reason to stop: a removal of
    // the install temporary folder's contents ends for it and leaves the rest to the start-up
    // sweep, whatever the outcome of the installation.
    bool shutdown_raised() const { return m_shutdown.raised(); }

    // The check a removal in the install temporary folder asks before each entry.
    std::function<bool()> removal_stop() const {
        return [this] {
            install_step(InstallStep::RemovingEntry);
            return shutdown_raised();
        };
    }

    // Waits `duration`; false when the installation must stop instead.
    bool pause(std::chrono::milliseconds duration) {
        auto end = Clock::now() + duration;
        while (!should_stop()) {
            if (Clock::now() >= end)
                return true;
            m_signal.wait_for_change(std::min(end, m_deadline));
        }
        return false;
    }

  private:
    ShutdownCheck m_shutdown;
    WatchReceiver<bool> m_signal; // what the pause between attempts waits on
    EventSink& m_sink;
    InstallLimits m_limits;
    Clock::time_point m_deadline;
    std::optional<Interrupt> m_interrupt;
};

// The install temporary folder, locked from before it took a name that the start-up sweep
// removes: the lock tells another instance's sweep that the folder is in use.
struct InstallTemp {
    fs::path folder;
    FileLock lock;
};

// Removes the install temporary folder whenever the installation ends, then releases its lock.
// Once shutdown has begun the removal stops at the first entry: what is left (the lock released)
// is the next start's to remove.
class TempFolderGuard {
  public:
    TempFolderGuard(InstallTemp temp, std::function<bool()> stop)
        : m_temp(std::move(temp)), m_stop(std::move(stop)) {}
    ~TempFolderGuard() { (void)remove_tree(m_temp.folder, m_stop); }
    TempFolderGuard(const TempFolderGuard&) = delete;
    TempFolderGuard& operator=(const TempFolderGuard&) = delete;

  private:
    InstallTemp m_temp; // its lock is released after the removal
    std::function<bool()> m_stop;
};

// Whether `name` is an install temporary folder's: the repository's name, "-", the milliseconds
// and, for a second installation in the same millisecond, "-" and a UUID.
bool is_install_temp_name(std::string_view name) {
    std::string prefix = std::string(k_skills_repository) + "-";
    if (!name.starts_with(prefix))
        return false;
    name.remove_prefix(prefix.size());
    std::size_t digits = 0;
    while (digits < name.size() && name[digits] >= '0' && name[digits] <= '9')
        ++digits;
    if (digits == 0)
        return false;
    name.remove_prefix(digits);
    return name.empty() || (name.size() == 37 && name[0] == '-' && parse_uuid(name.substr(1)));
}

// Whether `name` is the hidden name an install temporary folder has before it is locked and named:
// ".", the repository's name, "-" and a UUID.
bool is_hidden_install_temp_name(std::string_view name) {
    std::string prefix = "." + std::string(k_skills_repository) + "-";
    if (!name.starts_with(prefix))
        return false;
    name.remove_prefix(prefix.size());
    return name.size() == 36 && parse_uuid(name).has_value();
}

std::uint64_t milliseconds_since_epoch() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto count = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return count < 0 ? 0 : static_cast<std::uint64_t>(count);
}

// Creates the install temporary folder and locks it before another instance can see it under a
// name its start-up sweep removes: the folder is made under a hidden name of its own, locked, and
// only then renamed (never replacing) to the repository's name and the milliseconds, or with
// "-<uuid>" added when another installation of the same millisecond holds that name.
Result<InstallTemp> create_install_temp(const fs::path& temp_root) {
    std::error_code error;
    fs::create_directories(temp_root, error);
    if (error)
        return failure(os_error_text(error));
    // Another instance's start-up sweep may take a hidden folder between its making and its
    // locking (it holds the lock, or has removed the folder): a new hidden folder is made then.
    fs::path hidden;
    std::optional<FileLock> held;
    for (int attempt = 1; !held; ++attempt) {
        hidden = temp_root / fmt::format(".{}-{}", k_skills_repository, new_uuid_v4());
        if (!fs::create_directory(hidden, error))
            return failure(os_error_text(error ? error.value() : EEXIST));
        install_step(InstallStep::TempFolderMade);
        auto locked = FileLock::try_acquire(hidden);
        bool swept = locked ? !*locked || !(*locked)->still_names(hidden)
                            : locked.error() == os_error_text(ENOENT);
        if (locked && *locked && !swept) {
            held.emplace(std::move(**locked));
            break;
        }
        if (!swept || attempt == 3) {
            if (!locked || *locked) // a sweep that holds it removes it itself
                (void)remove_empty_folder(hidden);
            return failure(locked ? os_error_text(EWOULDBLOCK) : locked.error());
        }
    }
    InstallTemp temp{hidden, std::move(*held)};
    install_step(InstallStep::TempFolderLocked);
    auto name = fmt::format("{}-{}", k_skills_repository, milliseconds_since_epoch());
    for (auto candidate : {name, name + "-" + new_uuid_v4()}) {
        auto folder = temp_root / candidate;
        auto moved = rename_no_replace(hidden, folder);
        if (moved) {
            temp.folder = folder;
            install_step(InstallStep::TempFolderNamed);
            return temp;
        }
        if (moved.error() != os_error_text(EEXIST)) {
            (void)remove_empty_folder(hidden);
            return failure(moved.error());
        }
    }
    (void)remove_empty_folder(hidden);
    return failure(os_error_text(EEXIST));
}

// Logs download progress after each piece of the body.
class Progress {
  public:
    void start(std::optional<std::uint64_t> length) {
        m_length = length;
        m_received = 0;
        m_last = 0;
    }
    void add(Installation& run, std::uint64_t bytes) {
        m_received += bytes;
        if (!m_length) {
            auto mebibytes = m_received / k_mebibyte;
            if (mebibytes > m_last) {
                run.log(fmt::format("Downloaded {} MiB", mebibytes));
                m_last = mebibytes;
            }
            return;
        }
        if (*m_length == 0)
            return;
        std::uint64_t product = m_received > UINT64_MAX / 100 ? UINT64_MAX : m_received * 100;
        auto percent = std::min<std::uint64_t>(100, product / *m_length);
        if (percent == 100 || percent >= m_last + 5) {
            run.log(fmt::format("Download progress {}%", percent));
            m_last = percent;
        }
    }

  private:
    std::optional<std::uint64_t> m_length;
    std::uint64_t m_received = 0;
    std::uint64_t m_last = 0;
};

// Downloads one location and unpacks it; the location's error otherwise. Stops (failing with
// an empty text) when the installation is interrupted while waiting.
Status download_location(Installation& run, const DownloadClient& client, const std::string& url,
                         const fs::path& install_temp) {
    auto request = client.get(url, "Quillora skills installer");
    request.max_body = run.limits().max_body;
    request.stall_timeout = request.total_timeout.value_or(request.stall_timeout);
    std::string body;
    std::optional<long> status;
    Progress progress;
    request.on_headers = [&](long code, std::optional<std::uint64_t> length) {
        status = code;
        if (code < 200 || code > 299)
            return false;
        if (length)
            body.reserve(std::min(*length, k_reserve_limit));
        progress.start(length);
        return true;
    };
    request.on_body = [&](std::string_view piece) {
        body.append(piece);
        progress.add(run, piece.size());
        return true;
    };
    request.cancelled = [&] { return run.should_stop(); };
    auto response = http::perform(request);
    if (run.interrupt())
        return failure("");
    if (!response) {
        const auto& problem = response.error();
        if (status && (*status < 200 || *status > 299))
            return failure("Download failed with status: " + http::status_text(*status));
        if (problem.error == http::Error::TooLarge)
            return failure(fmt::format("Failed to read download bytes: body larger than {}",
                                       run.limits().max_body == (std::uint64_t(1) << 30)
                                           ? std::string("1 GiB")
                                           : fmt::format("{} bytes", run.limits().max_body)));
        if (status)
            return failure("Failed to read download bytes: " + problem.message);
        return failure("Failed to start download: " + problem.message);
    }
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    auto unpack = run.limits().unpack;
    unpack.cancelled = [&run] { return run.shutdown_seen(); };
    auto unpacked = extract_skills_archive(bytes, install_temp, unpack);
    std::string().swap(body);
    if (run.interrupt())
        return failure("");
    return unpacked;
}

// Steps 4 to 7: download, unpack and copy; the reply, or the error text after its log line.
Result<SkillsInstallResult> download_and_install(Installation& run, const fs::path& install_temp,
                                                 const fs::path& root,
                                                 const std::shared_ptr<EventSink>& sink) {
    run.log("Downloading skills...");
    auto client = download_client_with_proxy(240, sink.get());
    if (!client) {
        run.log("Download failed: " + client.error());
        return failure(client.error());
    }
    auto locations = skills_archive_urls(process_environment());
    std::string last_error;
    bool downloaded = false;
    for (int attempt = 1; attempt <= 3 && !downloaded; ++attempt) {
        for (std::size_t index = 0; index < locations.size() && !downloaded; ++index) {
            auto label = archive_label_at(index);
            run.log(fmt::format("Download attempt {}/3 ({})", attempt, label));
            clear_extraction_folders(install_temp, ShutdownCheck(run.removal_stop()));
            run.log(fmt::format("Downloading from {}...", label));
            auto outcome = download_location(run, *client, locations[index], install_temp);
            if (run.interrupt())
                return failure("");
            if (outcome) {
                downloaded = true;
                break;
            }
            last_error = fmt::format("{} failed: {}", label, outcome.error());
            run.log(last_error);
            clear_extraction_folders(install_temp, ShutdownCheck(run.removal_stop()));
        }
        if (downloaded || attempt == 3)
            break;
        int wait = 2 * attempt;
        run.log(fmt::format("Retrying in {} seconds...", wait));
        if (!run.pause(std::chrono::seconds(wait)))
            return failure("");
    }
    if (!downloaded) {
        auto error = "Failed to download skills after 3 attempts. Last error: " + last_error;
        run.log("Download failed: " + error);
        return failure(error);
    }
    run.log("Download complete");
    run.log("Copying skills...");
    auto installed = install_skills_from_archive(
        install_temp / "repo", root, ShutdownCheck([&run] { return run.shutdown_seen(); }));
    // A shutdown that comes once every skill is replaced only shortens the staging's removal.
    if (!installed && run.interrupt())
        return failure("");
    if (!installed) {
        run.log("Copy failed: " + installed.error());
        return failure(installed.error());
    }
    run.log(fmt::format("Copied {} skills", *installed));
    SkillsInstallResult result;
    result.skills_installed = *installed;
    result.target_dir = lossy_path_text(root);
    result.message =
        fmt::format("Successfully installed {} skills to {}", *installed, result.target_dir);
    return result;
}

} // namespace

Result<SkillsInstallResult> install_scientific_skills_impl(const Backend& backend,
                                                           const std::shared_ptr<EventSink>& sink,
                                                           const InstallLimits& limits) {
    Installation run(backend, *sink, limits);
    if (run.should_stop() && run.interrupt() == Interrupt::Shutdown)
        return failure(k_shutting_down);
    auto root = skills_root(backend, std::nullopt);
    run.log("Target directory: " + lossy_path_text(root));
    run.log("Checking directory permissions...");
    if (auto ensured = ensure_skills_root(backend, root); !ensured) {
        run.log("Permission error: " + ensured.error());
        return failure(ensured.error());
    }
    run.log("Directory permissions OK");
    auto install_temp = create_install_temp(backend->temp);
    if (!install_temp) {
        auto error = "Failed to create temp dir: " + install_temp.error();
        run.log(error);
        return failure(error);
    }
    auto folder = install_temp->folder;
    TempFolderGuard guard(std::move(*install_temp), run.removal_stop());
    auto outcome = download_and_install(run, folder, root, sink);
    if (auto interrupt = run.interrupt(); interrupt && !outcome) {
        if (*interrupt == Interrupt::Shutdown)
            return failure(k_shutting_down);
        run.log(k_timed_out);
        return failure(k_timed_out);
    }
    // A removal that shutdown stops is neither complete nor failed: the start-up sweep ends it.
    if (auto removed = remove_tree(folder, run.removal_stop()); removed)
        run.log("Cleanup complete");
    else if (removed.error() != k_removal_stopped &&
             (exists_following_links(folder) || is_symlink_entry(folder)))
        run.log("Cleanup failed: " + removed.error());
    return outcome;
}

void remove_abandoned_install_folders(const fs::path& temp_root, const ShutdownCheck& shutdown) {
    std::error_code error;
    std::vector<fs::path> abandoned;
    for (fs::directory_iterator it(temp_root, error), end; !error && it != end;
         it.increment(error)) {
        auto name = it->path().filename().native();
        if ((is_install_temp_name(name) || is_hidden_install_temp_name(name)) &&
            it->symlink_status(error).type() == fs::file_type::directory)
            abandoned.push_back(it->path());
    }
    auto stop = [&shutdown] {
        install_step(InstallStep::Sweeping);
        return shutdown.raised();
    };
    for (const auto& folder : abandoned) {
        if (shutdown.raised())
            return;
        auto locked = FileLock::try_acquire(folder);
        if (!locked || !*locked)
            continue;
        // The lock is released after the removal; a stopped removal leaves the rest.
        if (auto removed = remove_tree(folder, stop);
            !removed && removed.error() == k_removal_stopped)
            return;
    }
}

void set_install_step_hook(std::function<void(InstallStep)> hook) {
    step_hook() = std::move(hook);
}

Result<SkillsInstallResult>
backend_install_scientific_skills(const Backend& backend, const std::shared_ptr<EventSink>& sink) {
    auto guard = begin_operation(backend, StartUpRecovery::NotNeeded);
    if (!guard)
        return failure(guard.error());
    return install_scientific_skills_impl(backend, sink);
}

} // namespace quillora

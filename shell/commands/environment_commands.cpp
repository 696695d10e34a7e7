#include "shell/commands/environment_commands.hpp"

#include "core/environment/environment_report.hpp"
#include "core/environment/installer_download.hpp"
#include "core/environment/reveal.hpp"

namespace quillora {

namespace {

CommandOutcome failed(std::string message) {
    return std::unexpected(Json(std::move(message)));
}

} // namespace

void add_environment_commands(CommandTable& table) {
    // Asynchronous: the report starts several probes one after another.
    table.add("environment_report", RunMode::Async, [](CommandCall& call) -> CommandOutcome {
        auto base_folder = call.optional_text("baseDir");
        if (!base_folder)
            return failed(base_folder.error());
        std::optional<WatchReceiver<bool>> shutdown;
        if (auto backend = call.app().managed_backend())
            shutdown = backend->subscribe_shutdown();
        auto report = environment_report_impl(*base_folder, std::move(shutdown));
        if (!report)
            return failed(std::move(report.error()));
        return Reply::raw(report->dump());
    });
    // Asynchronous: the transfer runs as long as it takes; progress goes to every window. It is
    // no operation of the backend (the shutdown does not wait for it) but it stops at the
    // shutdown, leaving its ".part" file.
    table.add("environment_download", RunMode::Async, [](CommandCall& call) -> CommandOutcome {
        auto url = call.text("url");
        if (!url)
            return failed(url.error());
        auto destination = call.text("destPath");
        if (!destination)
            return failed(destination.error());
        auto expected = call.optional_u64("expectedBytes");
        if (!expected)
            return failed(expected.error());
        std::shared_ptr<ShellApp> app = call.app_handle();
        auto progress = [&app](const DownloadProgress& step) {
            OrderedJson payload = OrderedJson::object();
            payload["url"] = step.url;
            payload["received"] = step.received;
            payload["total"] = step.total;
            payload["stage"] = step.stage;
            app->emit_event("environment-download-progress", payload);
        };
        DownloadOptions options;
        if (auto backend = call.app().managed_backend())
            options.shutdown = backend->shutdown_check();
        auto result =
            download_installer(*url, *destination, expected->value_or(0), progress, options);
        if (!result)
            return failed(std::move(result.error()));
        OrderedJson reply;
        reply["path"] = result->path;
        reply["bytes"] = result->bytes;
        return Reply::raw(reply.dump());
    });
    // Asynchronous: asking the session bus for a file manager may take a moment.
    table.add("environment_reveal", RunMode::Async, [](CommandCall& call) -> CommandOutcome {
        auto path = call.text("path");
        if (!path)
            return failed(path.error());
        return to_outcome(reveal_in_file_manager(*path));
    });
}

} // namespace quillora

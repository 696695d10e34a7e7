#include "core/visual/artifact_build.hpp"

#include "core/backend/counted_read.hpp"
#include "core/latex/compiler_process.hpp"
#include "core/latex/source_box.hpp"
#include "core/latex/synctex_cost.hpp"
#include "core/latex/synctex_map.hpp"
#include "core/latex/synctex_source.hpp"
#include "core/latex/synctex_syntax.hpp"
#include "core/latex/tex_engine.hpp"
#include "core/projects/project_paths.hpp"
#include "core/visual/artifact_leftovers.hpp"
#include "core/visual/artifact_store.hpp"
#include "core/visual/manifest.hpp"
#include "core/visual/path_use.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folder.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/fs/remove_tree.hpp"
#include "platform/hash.hpp"
#include "platform/json/json_store.hpp"
#include "platform/runtime/diagnostics.hpp"
#include "platform/runtime/free_memory.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/uuid.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fmt/format.h>
#include <functional>
#include <span>
#include <vector>

namespace quillora {

namespace {

using Clock = std::chrono::steady_clock;

long long elapsed_ms(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string_view as_text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Frees a counted read's text and gives its room back.
void let_go(CountedText& read) {
    std::string().swap(read.text);
    read.charge = {};
}

// Removes the work folder however the build ends.
class WorkFolder {
  public:
    explicit WorkFolder(std::filesystem::path path) : m_path(std::move(path)) {}
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    ~WorkFolder() { remove_quietly(m_path); }
    const std::filesystem::path& path() const { return m_path; }

  private:
    std::filesystem::path m_path;
};

Status write_latest(const Backend& backend, std::string_view key, std::string_view artifact_id) {
    auto folder = TRY(visual_reviews_dir(backend, key));
    return write_json_store(folder / "latest.json", Json(std::string(artifact_id)));
}

// Copies one captured input into the work folder once its bytes match `revision`. The bytes are
// read through the process's memory account (its size taken before it is read, waiting for room;
// one past the whole refused by name) and given back once written.
Status copy_checked_input(const std::filesystem::path& artifact, const std::string& path,
                          const std::string& revision, const std::filesystem::path& work,
                          const ShutdownCheck& stop) {
    auto source = TRY(resolve_project_path(artifact / "inputs", path));
    auto file = TRY(open_regular_file(source, Links::NoFollow));
    auto read =
        TRY(read_counted_file(file, lossy_path_text(source), UINT64_MAX, ReadCost::Text, stop));
    auto bytes = as_bytes(read.text);
    if (sha1_hex(bytes) != revision)
        return failure("Captured build input is corrupt");
    return write_input_file(work, path, bytes);
}

// The inputs in path order, a large set spread over a few threads: the first failure in path
// order is the build's.
Status copy_checked_inputs(const std::filesystem::path& artifact, const Manifest& manifest,
                           const std::filesystem::path& work, const ShutdownCheck& stop) {
    std::vector<const std::pair<const std::string, std::string>*> inputs;
    std::vector<std::uint64_t> sizes;
    for (const auto& input : manifest.inputs) {
        inputs.push_back(&input);
        std::uint64_t size = 0; // only a weight: the copy itself checks everything
        if (auto source = resolve_project_path(artifact / "inputs", input.first)) {
            if (auto info = file_info(*source, Links::NoFollow))
                size = info->size;
        }
        sizes.push_back(size);
    }
    return run_spread(
        inputs.size(), [&](std::size_t i) { return sizes[i]; },
        [&](std::size_t i) {
            return copy_checked_input(artifact, inputs[i]->first, inputs[i]->second, work, stop);
        });
}

// Writes `boxes` as locations.json one box at a time, as write_json_store writes the whole list
// (the same bytes), so that the list is never held whole in memory as JSON. `for_each` calls its
// argument for each box and fails with the build's text.
using BoxVisitor = std::function<Status(const SourceBox&)>;
Status write_locations(const std::filesystem::path& artifact,
                       const std::function<Status(const BoxVisitor&)>& for_each) {
    return write_file_atomic_streamed(
        artifact / "locations.json", [&](const ByteSink& sink) -> Status {
            std::string pending;
            std::size_t count = 0;
            auto flush = [&] {
                Status written = sink(pending);
                pending.clear();
                return written;
            };
            TRY(for_each([&](const SourceBox& box) -> Status {
                std::string element = TRY(to_stored_json(to_json(box)));
                pending += count++ == 0 ? "[\n  " : ",\n  ";
                // One level deeper inside the list: strings hold no raw line break.
                for (char c : element) {
                    pending += c;
                    if (c == '\n')
                        pending += "  ";
                }
                if (pending.size() >= (std::size_t{1} << 16))
                    return flush();
                return {};
            }));
            pending += count == 0 ? "[]" : "\n]";
            return flush();
        });
}

} // namespace

Result<std::size_t> store_artifact_locations(const std::filesystem::path& artifact,
                                             const std::filesystem::path& work,
                                             const std::string& main, const ShutdownCheck& stop) {
    auto stem = main_file_stem(main);
    if (!stem || !is_valid_utf8(*stem))
        return failure("Invalid root");
    auto start = Clock::now();
    auto synctex = work / (*stem + ".synctex.gz");
    std::size_t count = 0;
    if (!file_info(synctex, Links::Follow)) {
        TRY(write_locations(artifact, [](const BoxVisitor&) -> Status { return {}; }));
    } else {
        const std::string too_large =
            "Failed to read synctex.gz: " + std::string(synctex::k_synctex_too_large);
        // Refused by its size before a byte is read: gzip only shrinks SyncTeX text, so a file
        // past the limit could never expand to a text within it. The bytes are counted in the
        // process's account while they are held, a file past the whole refused by name.
        auto file = TRY(open_regular_file(synctex, Links::NoFollow));
        if (TRY(file.info()).size > synctex::k_max_synctex_text)
            return failure(too_large);
        auto compressed = TRY(read_counted_file(file, lossy_path_text(synctex),
                                                synctex::k_max_synctex_text, ReadCost::Text, stop));
        auto text = synctex::gunzip(compressed.text, synctex::k_max_synctex_text, stop);
        if (!text)
            return failure(text.error() == synctex::k_synctex_too_large ? too_large : text.error());
        TRY(write_file_contents(artifact / "output.synctex.gz", as_bytes(compressed.text)));
        let_go(compressed); // before the index takes its room
        std::size_t budget = synctex::synctex_index_budget(text->size());
        auto index = synctex::build_line_index(*text, budget, stop);
        TRY(stop.status());
        if (index.over_budget)
            return failure(too_large);
        std::string().swap(*text);
        budget -= std::min(budget, index.cost());
        synctex::ResolvedInputs inputs(index, work, budget, stop);
        TRY(stop.status());
        if (inputs.end() == synctex::ResolveEnd::OverBudget)
            return failure(too_large);
        budget -= std::min(budget, inputs.cost());
        bool over_budget = false;
        synctex::IndexCost cost(budget, over_budget);
        TRY(write_locations(artifact, [&](const BoxVisitor& visit) -> Status {
            Status visited;
            synctex::LineStop box_stop(stop);
            bool whole = synctex::visit_boxes(index, inputs, cost, [&](const SourceBox& box) {
                if (box_stop.raised()) {
                    visited = failure(k_shutting_down);
                    return false;
                }
                visited = visit(box);
                ++count;
                return bool(visited);
            });
            TRY(visited);
            if (!whole)
                return failure(too_large);
            return {};
        }));
    }
    write_diagnostic(
        fmt::format("visual-review mapping: {}ms, {} locations", elapsed_ms(start), count));
    return count;
}

namespace {

// Moves the work folder's PDF into place through output.tmp (after locations.json): the same
// bytes the engine wrote, without a second copy of a PDF that can run to tens of megabytes.
Status store_pdf(const std::filesystem::path& artifact, const std::filesystem::path& pdf,
                 const VisualBuildOptions& options) {
    auto temporary = artifact / "output.tmp";
    std::error_code error;
    std::filesystem::rename(pdf, temporary, error);
    if (error)
        return failure(os_error_text(error));
    if (options.before_output_rename)
        options.before_output_rename();
    std::filesystem::rename(temporary, artifact / "output.pdf", error);
    if (error)
        return failure(os_error_text(error));
    return {};
}

// Steps from the copy of the inputs to the stored outputs; the caller removes the work folder.
Result<std::size_t> compile_artifact(const Backend& backend, const std::filesystem::path& artifact,
                                     const Manifest& manifest, const std::filesystem::path& work,
                                     const VisualBuildOptions& options) {
    TRY(copy_checked_inputs(artifact, manifest, work, backend.shutdown_check()));
    auto main_path = TRY(resolve_project_path(work, manifest.main));
    // Read once, as text, through the process's account (waiting for room; past the whole
    // refused at once by name), and held so for the compile that reads its magic comment.
    auto main_file = TRY(open_regular_file(main_path, Links::NoFollow));
    auto main_text = TRY(read_counted_file(main_file, lossy_path_text(main_path), UINT64_MAX,
                                           ReadCost::Text, backend.shutdown_check()));
    if (!is_valid_utf8(main_text.text))
        return failure("stream did not contain valid UTF-8");
    auto pdf =
        TRY(run_preview_build_file(work, manifest.main, main_text.text,
                                   backend.subscribe_shutdown(), backend->latex, options.preview));
    let_go(main_text);
    if (options.on_pdf_ready) {
        if (auto info = file_info(pdf, Links::NoFollow))
            options.on_pdf_ready(info->size);
    }
    auto locations =
        TRY(store_artifact_locations(artifact, work, manifest.main, backend.shutdown_check()));
    TRY(store_pdf(artifact, pdf, options));
    return locations;
}

} // namespace

AsyncMutex<>& visual_build_lock() {
    static auto* lock = new AsyncMutex<>(LockOrder::Arrival);
    return *lock;
}

Status build_visual_review(const Backend& backend, std::string_view key,
                           std::string_view artifact_id, const VisualBuildOptions& options) {
    auto artifact = TRY(artifact_dir(backend, key, artifact_id));
    // Declared first, released last: after the lock and the work folder.
    PathUse registration = TRY(register_path_use(artifact));
    TRY(backend.shutdown_check().status());
    auto held = TRY(select_build_or_shutdown(visual_build_lock(), backend.subscribe_shutdown()));
    auto start = Clock::now();
    artifact = TRY(artifact_dir(backend, key, artifact_id));
    // What a build of this artifact left when it was killed (this process builds one at a time).
    remove_build_leftovers(artifact, std::nullopt);
    if (file_info(artifact / "output.pdf", Links::Follow))
        return write_latest(backend, key, artifact_id);

    // The build's structures (the SyncTeX index of its locations above all) are freed on this
    // worker: their memory goes back to the system when the build ends, not to the worker's arena.
    const ReleaseFreeMemoryOnExit release;
    auto manifest_bytes = TRY(read_file_no_follow(artifact / "manifest.json"));
    auto manifest = TRY(parse_manifest(as_text(manifest_bytes)));
    auto work_path = artifact / build_work_folder_name();
    std::error_code error;
    if (!std::filesystem::create_directory(work_path, error) || error)
        return failure(os_error_text(error ? error.value() : EEXIST));
    std::size_t locations = 0;
    {
        // Held until the folder is gone: a running build's folder is never taken for a leftover.
        auto running = hold_build_work_folder(work_path);
        WorkFolder work(work_path);
        if (!running)
            return failure(running.error());
        locations = TRY(compile_artifact(backend, artifact, manifest, work.path(), options));
    }
    TRY(write_latest(backend, key, artifact_id));
    write_diagnostic(
        fmt::format("visual-review build: {}ms, {} locations", elapsed_ms(start), locations));
    return {};
}

} // namespace quillora

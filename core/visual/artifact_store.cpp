#include "core/visual/artifact_store.hpp"

#include "core/latex/tex_engine.hpp"
#include "core/projects/project_paths.hpp"
#include "core/visual/manifest.hpp"
#include "platform/fs/atomic_write.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/fs/folders.hpp"
#include "platform/fs/path_writes.hpp"
#include "platform/hash.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/uuid.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace quillora {

namespace {

bool is_artifact_id(std::string_view id) {
    if (id.size() != 40)
        return false;
    for (char c : id) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return false;
    }
    return true;
}

std::string_view as_text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

const char* stored_engine(TexEngine engine) {
    if (engine == TexEngine::Xelatex)
        return "xelatex";
    if (engine == TexEngine::Lualatex)
        return "lualatex";
    return "pdflatex";
}

using InputEntry = const BuildInputs::value_type*;

std::vector<InputEntry> entries_of(const BuildInputs& inputs) {
    std::vector<InputEntry> entries;
    entries.reserve(inputs.size());
    for (const auto& entry : inputs)
        entries.push_back(&entry);
    return entries;
}

Status write_inputs(const std::filesystem::path& artifact, const std::vector<InputEntry>& inputs) {
    auto inputs_folder = artifact / "inputs";
    TRY(create_folders(inputs_folder));
    return run_spread(
        inputs.size(), [&](std::size_t i) { return inputs[i]->second.size(); },
        [&](std::size_t i) {
            return write_input_file(inputs_folder, inputs[i]->first, inputs[i]->second);
        });
}

} // namespace

Status write_input_file(const std::filesystem::path& folder, const std::string& path,
                        std::span<const std::uint8_t> bytes) {
    auto target = TRY(resolve_project_path(folder, path));
    if (!target.has_parent_path())
        return failure("Invalid input path");
    TRY(create_folders(target.parent_path()));
    return write_file_contents(target, bytes);
}

Status run_spread(std::size_t count, const std::function<std::uint64_t(std::size_t)>& weight,
                  const std::function<Status(std::size_t)>& work) {
    constexpr std::size_t k_threads = 4;
    constexpr std::uint64_t k_worth_spreading = std::uint64_t{4} << 20;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < count; ++i)
        total += weight(i);
    if (count < 2 || total < k_worth_spreading) {
        for (std::size_t i = 0; i < count; ++i)
            TRY(work(i));
        return {};
    }
    // Each index to the lightest group so far.
    std::array<std::vector<std::size_t>, k_threads> groups;
    std::array<std::uint64_t, k_threads> loads{};
    for (std::size_t i = 0; i < count; ++i) {
        auto lightest = std::min_element(loads.begin(), loads.end()) - loads.begin();
        groups[static_cast<std::size_t>(lightest)].push_back(i);
        loads[static_cast<std::size_t>(lightest)] += weight(i) + 1;
    }
    std::vector<Status> outcomes(count);
    auto run_group = [&](const std::vector<std::size_t>& group) {
        for (std::size_t i : group) {
            try {
                outcomes[i] = work(i);
            } catch (...) {
                outcomes[i] = failure(describe_panic(std::current_exception()));
            }
        }
    };
    std::vector<Task<void>> others;
    for (std::size_t g = 1; g < k_threads; ++g) {
        if (!groups[g].empty())
            others.push_back(spawn([&run_group, &group = groups[g]] { run_group(group); }));
    }
    run_group(groups[0]);
    for (auto& other : others)
        (void)other.join(); // run_group catches everything itself
    for (auto& outcome : outcomes) {
        if (!outcome)
            return outcome;
    }
    return {};
}

Result<std::filesystem::path> visual_reviews_dir(const Backend& backend, std::string_view key) {
    TRY(parse_uuid(key));
    TRY(create_folders(backend->data));
    return backend->data / "visual-reviews" / std::string(key);
}

Result<std::filesystem::path> artifact_dir(const Backend& backend, std::string_view key,
                                           std::string_view artifact_id) {
    if (!is_artifact_id(artifact_id))
        return failure("Invalid artifact identifier");
    return TRY(visual_reviews_dir(backend, key)) / std::string(artifact_id);
}

Result<std::string> capture_build_manifest(const Backend& backend, std::string_view key,
                                           std::string_view main, BuildInputs inputs) {
    auto main_entry = inputs.find(std::string(main));
    if (main_entry == inputs.end())
        return failure("Main document missing from captured inputs");
    Manifest manifest;
    manifest.project = std::string(key);
    manifest.main = std::string(main);
    auto entries = entries_of(inputs);
    std::vector<std::string> revisions(entries.size());
    TRY(run_spread(
        entries.size(), [&](std::size_t i) { return entries[i]->second.size(); },
        [&](std::size_t i) -> Status {
            revisions[i] = sha1_hex(entries[i]->second);
            return {};
        }));
    for (std::size_t i = 0; i < entries.size(); ++i)
        manifest.inputs.emplace_hint(manifest.inputs.end(), entries[i]->first,
                                     std::move(revisions[i]));
    manifest.engine =
        stored_engine(engine_from_magic_comment(lossy_utf8(as_text(main_entry->second))));
    auto id = sha1_hex(TRY(manifest_identity_text(manifest)));
    auto artifact = TRY(artifact_dir(backend, key, id));
    if (file_info(artifact / "manifest.json", Links::Follow))
        return id;
    TRY(create_folders(artifact));
    TRY(write_inputs(artifact, entries));
    TRY(write_file_atomic(artifact / "manifest.json", TRY(manifest_file_text(manifest))));
    return id;
}

} // namespace quillora

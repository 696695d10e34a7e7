/*
 * Turns a set of captured input files into a folder named by the hash of its manifest, so that the
 * same project, main document, engine and file contents lead to the same place.
 * capture_build_manifest hashes the inputs, fills the manifest, derives the id and the folder from
 * it, and then writes the inputs followed by the manifest. The manifest's presence marks a
 * finished capture, so it has to stay the last thing written.
 */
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

// Gives run_spread something to index, which a std::map does not offer. The pointers refer to the
// map's own nodes, so the map must outlive them and keep those entries; capture_build_manifest
// leaves `inputs` unchanged while they are in use.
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

Result<std::filesystem::path> visual_reviews_dir(const Backend& backend, std::string_view key) {
    // Only the check matters and the parsed value is dropped. It comes first because the key's own
    // text becomes a folder name below.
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
    // Sized before the tasks start, so that each one assigns only its own element and the vector
    // never reallocates under them.
    std::vector<std::string> revisions(entries.size());
    TRY(run_spread(
        entries.size(), [&](std::size_t i) { return entries[i]->second.size(); },
        [&](std::size_t i) -> Status {
            revisions[i] = sha1_hex(entries[i]->second);
            return {};
        }));
    // The entries come out of a std::map and are already in path order, so the end is the right
    // hint for each insertion.
    for (std::size_t i = 0; i < entries.size(); ++i)
        manifest.inputs.emplace_hint(manifest.inputs.end(), entries[i]->first,
                                     std::move(revisions[i]));
    manifest.engine =
        stored_engine(engine_from_magic_comment(lossy_utf8(as_text(main_entry->second))));
    auto id = sha1_hex(TRY(manifest_identity_text(manifest)));
    auto artifact = TRY(artifact_dir(backend, key, id));
    // Equal inputs give an equal id, so a manifest found here describes this very capture. A
    // folder without one, such as an interrupted capture leaves, is written again in full.
    if (file_info(artifact / "manifest.json", Links::Follow))
        return id;
    TRY(create_folders(artifact));
    TRY(write_inputs(artifact, entries));
    TRY(write_file_atomic(artifact / "manifest.json", TRY(manifest_file_text(manifest))));
    return id;
}

} // namespace quillora

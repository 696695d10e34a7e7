#pragma once

#include "core/backend/backend.hpp"
#include "platform/json/byte_array.hpp"
#include "platform/runtime/run_spread.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace quillora {

// The files of one build: project-relative path ("/" separators) to bytes, in byte order.
using BuildInputs = std::map<std::string, Bytes>;

// Writes one input below `folder` at its project-relative path, parents created: the path rules'
// messages, "Invalid input path" or the system's text.
[[nodiscard]] Status write_input_file(const std::filesystem::path& folder, const std::string& path,
                                      std::span<const std::uint8_t> bytes);

// "visual-reviews/<key>" in the data folder (which is created); the key must parse as a UUID and
// is used as written. Fails with the UUID parser's text or the data folder's error.
[[nodiscard]] Result<std::filesystem::path> visual_reviews_dir(const Backend& backend,
                                                               std::string_view key);

// "visual-reviews/<key>/<artifactId>": "Invalid artifact identifier" unless the id is 40
// hexadecimal digits (either case, used as written), decided before the key is looked at.
// Creates nothing below the data folder.
[[nodiscard]] Result<std::filesystem::path>
artifact_dir(const Backend& backend, std::string_view key, std::string_view artifact_id);

// Captures a build input set as an artifact and returns its id (the SHA-1 of the manifest's
// identity form). A complete artifact (manifest.json present) is returned untouched; otherwise
// every input is written below "inputs" and manifest.json last, atomically. Fails with "Main
// document missing from captured inputs", the UUID parser's text, resolve_project_path's texts,
// "Invalid input path" or the system's text. Blocking; takes no lock; any thread.
[[nodiscard]] Result<std::string> capture_build_manifest(const Backend& backend,
                                                         std::string_view key,
                                                         std::string_view main, BuildInputs inputs);

} // namespace quillora

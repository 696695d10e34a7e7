/*
 * Converts a manifest between its struct and its JSON text. Both written forms start from
 * manifest_json, so they carry the same fields in the same order. Reading goes from a cursor
 * straight into the struct, through an object form or an array form that share read_field, and
 * ends with a check that nothing follows the value.
 */
#include "core/visual/manifest.hpp"

#include "platform/json/json_cursor.hpp"
#include "platform/json/json_store.hpp"
#include "platform/json/record_fields.hpp"

#include <array>
#include <fmt/format.h>

namespace quillora {

namespace {

// The order matters for the array form, where the position selects the field: index 2 is "inputs",
// index 3 "engine".
constexpr std::array<std::string_view, 5> k_fields = {"project", "main", "inputs", "engine",
                                                      "options"};

// OrderedJson keeps insertion order, so these assignments fix the byte order of the identity text.
// That text is hashed into the artifact's id, so moving or adding a field gives the same inputs a
// different id.
OrderedJson manifest_json(const Manifest& manifest) {
    OrderedJson inputs = OrderedJson::object();
    for (const auto& [path, revision] : manifest.inputs)
        inputs[path] = revision;
    OrderedJson json = OrderedJson::object();
    json["project"] = manifest.project;
    json["main"] = manifest.main;
    json["inputs"] = std::move(inputs);
    json["engine"] = manifest.engine;
    json["options"] = manifest.options;
    return json;
}

// The caller must pass one of k_fields: a name that matches none of the four tested here is stored
// as `options`.
Status read_field(JsonCursor& in, Manifest& manifest, std::string_view name) {
    if (name == "inputs") {
        manifest.inputs = TRY(read_text_map(in));
        return {};
    }
    auto text = TRY(in.string_value("a string"));
    (name == "project"  ? manifest.project
     : name == "main"   ? manifest.main
     : name == "engine" ? manifest.engine
                        : manifest.options) = std::move(text);
    return {};
}

Status read_array_form(JsonCursor& in, Manifest& manifest) {
    TRY(in.begin_array("struct Manifest"));
    for (std::size_t index = 0; index < k_fields.size(); ++index) {
        if (!TRY(in.next_element()))
            return failure(in.failure_here(
                fmt::format("invalid length {}, expected struct Manifest with 5 elements", index)));
        TRY(read_field(in, manifest, k_fields[index]));
    }
    // The array goes on after its fifth value. If a sixth value follows, the message is "trailing
    // characters"; if no value starts here, it is "trailing comma".
    if (TRY(in.next_element())) {
        auto next = in.peek();
        bool value = next != JsonCursor::Kind::Invalid && next != JsonCursor::Kind::End;
        return failure(in.failure_here(value ? "trailing characters" : "trailing comma"));
    }
    return {};
}

Status read_object_form(JsonCursor& in, Manifest& manifest) {
    TRY(in.begin_object("struct Manifest"));
    RecordKeys seen(in, RepeatedKeys::Refuse);
    std::string key;
    while (TRY(in.next_key(key))) {
        bool known = false;
        for (auto field : k_fields)
            known = known || field == key;
        if (!known) {
            TRY(in.skip_value());
            continue;
        }
        TRY(seen.note(key));
        TRY(read_field(in, manifest, key));
    }
    return seen.require({"project", "main", "inputs", "engine", "options"});
}

} // namespace

Result<std::string> manifest_identity_text(const Manifest& manifest) {
    // dump() throws on text that is not valid UTF-8; the exception is turned into a failure here
    // so that it does not leave this function.
    try {
        return manifest_json(manifest).dump();
    } catch (const nlohmann::json::exception& error) {
        return failure(error.what());
    }
}

Result<std::string> manifest_file_text(const Manifest& manifest) {
    return to_stored_json(manifest_json(manifest));
}

Result<Manifest> parse_manifest(std::string_view text) {
    JsonCursor in(text);
    Manifest manifest;
    if (in.peek() == JsonCursor::Kind::Array)
        TRY(read_array_form(in, manifest));
    else
        TRY(read_object_form(in, manifest));
    TRY(in.finish());
    return manifest;
}

} // namespace quillora

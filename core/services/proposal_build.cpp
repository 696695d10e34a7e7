#include "core/services/proposal_build.hpp"

#include "core/latex/source_box.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/services/service_args.hpp"
#include "core/visual/artifact_build.hpp"
#include "core/visual/artifact_store.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/json/byte_array.hpp"
#include "platform/runtime/thread_pool.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

namespace quillora {

namespace {

void append_member(std::string& out, std::string_view key, const Json& value) {
    out += out.size() == 1 ? "" : ",";
    out += Json(std::string(key)).dump();
    out += ':';
    out += value.dump();
}

// Room kept before and after the PDF's text in a reply prepared ahead: the members before it are
// short; those after it are mostly the locations, whose count is not known yet (a reply that
// needs more still gets it, by moving).
constexpr std::size_t k_reply_head_room = 256;
constexpr std::size_t k_reply_tail_room = std::size_t{16} << 20;

// Empty text with room for the reply to a build whose PDF has `pdf_size` bytes, all but the tail
// room faulted in. Fresh memory costs most at its first touch, and the system faults several
// stretches of it in at once faster than one after the other: large rooms are split in up to four
// stretches at huge-page boundaries, each faulted in by its own worker.
std::string prepared_reply_room(std::uint64_t pdf_size) {
    constexpr std::uintptr_t k_huge_page = std::uintptr_t{2} << 20;
    constexpr std::size_t k_stretches = 4;
    constexpr std::size_t k_least_stretch = std::size_t{8} << 20;
    std::string room;
    std::size_t filled = k_reply_head_room + json_byte_array_text_bound(pdf_size);
    room.reserve(filled + k_reply_tail_room);
    char* data = room.data();
    auto base = reinterpret_cast<std::uintptr_t>(data);
    std::size_t stretch = std::max(filled / k_stretches, k_least_stretch);
    std::vector<std::size_t> cuts{0};
    for (;;) {
        std::size_t next =
            ((base + cuts.back() + stretch + k_huge_page - 1) & ~(k_huge_page - 1)) - base;
        if (next + k_least_stretch > filled)
            break;
        cuts.push_back(next);
    }
    cuts.push_back(filled);
    std::vector<Task<void>> others;
    for (std::size_t i = 1; i + 1 < cuts.size(); ++i)
        others.push_back(spawn([data, from = cuts[i], to = cuts[i + 1]] {
            prepare_fresh_buffer(data + from, to - from);
        }));
    prepare_fresh_buffer(data, cuts[1]);
    for (auto& other : others)
        (void)other.join();
    return room;
}

} // namespace

Result<std::string> run_proposal_build(const Backend& backend, const std::string& project_id,
                                       const Json& args) {
    auto proposal_id = TRY(require_string_arg(args, "proposalId"));
    auto generation = unsigned_arg(args, "generation");
    if (!generation)
        return failure("Missing generation");
    auto proposal = TRY(load_proposal_state(backend, proposal_id));
    if (proposal.project_id != project_id || proposal.generation != *generation)
        return failure("Stale proposal build");
    bool base = args.is_object() && args.contains("side") && args["side"] == Json("base");
    auto files = TRY(load_proposal_snapshot_side(backend, proposal, base));
    auto main_file = TRY(require_string_arg(args, "mainFile"));
    auto artifact_id =
        TRY(capture_build_manifest(backend, proposal_id, main_file, std::move(files)));
    // A compile that has its PDF still maps and stores its outputs: meanwhile the reply's room
    // for the PDF as text is faulted in on a worker.
    std::optional<Task<std::string>> room;
    VisualBuildOptions options;
    options.on_pdf_ready = [&room](std::uint64_t pdf_size) {
        room = spawn([pdf_size] { return prepared_reply_room(pdf_size); });
    };
    TRY(build_visual_review(backend, proposal_id, artifact_id, options));
    auto folder = TRY(artifact_dir(backend, proposal_id, artifact_id));
    auto locations_text = TRY(read_file_no_follow(folder / "locations.json"));
    auto locations_json = TRY(parse_json(std::string_view(
        reinterpret_cast<const char*>(locations_text.data()), locations_text.size())));
    auto boxes = TRY(source_boxes_from_json(locations_json));

    OrderedJson locations = OrderedJson::array();
    for (const auto& box : boxes)
        locations.push_back(to_json(box));
    // Members in byte order, as a JSON object value keeps them; the PDF goes straight from its
    // file to text, into room reserved for the whole reply so that the large buffer is never
    // moved.
    std::string out;
    if (room) {
        if (auto prepared = room->join())
            out = std::move(*prepared);
    }
    out += "{";
    append_member(out, "artifactId", artifact_id);
    out += ",\"bytes\":";
    std::string tail = "{";
    append_member(tail, "generation", *generation);
    tail += ",\"locations\":" + locations.dump();
    append_member(tail, "projectId", project_id);
    append_member(tail, "proposalId", proposal_id);
    append_member(tail, "threadId", proposal.thread_id ? Json(*proposal.thread_id) : Json());
    append_member(tail, "workspaceId", proposal.id);
    tail += '}';
    tail[0] = ',';
    TRY(append_file_json_byte_array(out, folder / "output.pdf", tail.size()));
    out += tail;
    return out;
}

} // namespace quillora

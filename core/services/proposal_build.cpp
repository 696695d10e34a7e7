/*
 * Builds the chosen side of a stored proposal and answers with the finished PDF and its source
 * locations as one JSON object cut into pieces. The proposal's state is loaded and matched against
 * the request first, then the snapshot side becomes a manifest that is built into an artifact
 * folder. The results are read back from that folder, locations before PDF, with their memory
 * counted. The charges for that memory move into the reply along with the text.
 */
#include "core/services/proposal_build.hpp"

#include "core/backend/answer_memory.hpp"
#include "core/backend/counted_read.hpp"
#include "core/latex/existing_pdf.hpp"
#include "core/latex/source_box.hpp"
#include "core/proposals/proposal_store.hpp"
#include "core/services/service_args.hpp"
#include "core/visual/artifact_build.hpp"
#include "core/visual/artifact_store.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/file_status.hpp"
#include "platform/json/json_release.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <string>

namespace quillora {

namespace {

// Expects `out` to hold at least its opening brace: a size of 1 means no member has been written
// yet, so no comma is due. From "{" with key artifactId and value "a1" it makes
// {"artifactId":"a1", and the next member starts with a comma.
void append_member(std::string& out, std::string_view key, const Json& value) {
    out += out.size() == 1 ? "" : ",";
    out += Json(std::string(key)).dump();
    out += ':';
    out += value.dump();
}

} // namespace

Result<JsonPieces> run_proposal_build(const Backend& backend, const std::string& project_id,
                                      const Json& args) {
    auto proposal_id = TRY(require_string_arg(args, "proposalId"));
    auto generation = unsigned_arg(args, "generation");
    if (!generation)
        return failure("Missing generation");
    auto proposal = TRY(load_proposal_state(backend, proposal_id));
    // A request made for generation 3 is refused once the state says 4, before the snapshot is
    // read or a build is started.
    if (proposal.project_id != project_id || proposal.generation != *generation)
        return failure("Stale proposal build");
    // The operator[] of a const value needs the key to exist, so contains() has to come first.
    bool base = args.is_object() && args.contains("side") && args["side"] == Json("base");
    auto files = TRY(load_proposal_snapshot_side(backend, proposal, base));
    auto main_file = TRY(require_string_arg(args, "mainFile"));
    auto artifact_id =
        TRY(capture_build_manifest(backend, proposal_id, main_file, std::move(files)));
    TRY(build_visual_review(backend, proposal_id, artifact_id, VisualBuildOptions{}));
    auto folder = TRY(artifact_dir(backend, proposal_id, artifact_id));
    // The locations' text is read through the process's memory account, with room for what it
    // is decoded into; the room stays with the answer, whose text holds them once more.
    auto locations_path = folder / "locations.json";
    auto locations_file = TRY(open_regular_file(locations_path, Links::NoFollow));
    auto locations_text =
        TRY(read_counted_file(locations_file, lossy_path_text(locations_path), UINT64_MAX,
                              ReadCost::TextAndDecoded, backend.shutdown_check()));
    auto locations_json = TRY(parse_json(locations_text.text));
    // Swapping with an empty temporary gives the buffer back at once, which clear() would not
    // promise. The charge is a separate member and stays until it moves into the reply.
    std::string().swap(locations_text.text);
    auto boxes = TRY(source_boxes_from_json(locations_json));
    release_json(locations_json);

    OrderedJson locations = OrderedJson::array();
    for (const auto& box : boxes)
        locations.push_back(to_json(box));
    // Members in byte order, as a JSON object value keeps them; the PDF's bytes are read into
    // memory reserved for them (refused by name past the whole), their text made as the reply
    // is written.
    auto pdf_path = folder / "output.pdf";
    auto pdf_file = TRY(open_regular_file(pdf_path, Links::NoFollow));
    AnswerMemory memory{backend.shutdown_check(), {}};
    auto pdf = TRY(read_counted_pdf(pdf_file, lossy_path_text(pdf_path), memory));
    JsonPieces reply;
    // The charges become pieces themselves, so they last as long as the reply holds them instead
    // of ending with this function. This one is moved only after the PDF has been read against it.
    reply.emplace_back(std::move(memory.charge));
    reply.emplace_back(std::make_shared<MemoryAccount::Charge>(std::move(locations_text.charge)));
    std::string head = "{";
    append_member(head, "artifactId", artifact_id);
    head += ",\"bytes\":";
    // The brace is a placeholder that lets append_member leave out the first comma. Once the
    // members are in, it is overwritten, so {"generation":3 becomes ,"generation":3 and follows on
    // from the PDF's text.
    std::string tail = "{";
    append_member(tail, "generation", *generation);
    // Added by hand because append_member takes a Json, which would put the fields of every box in
    // byte order.
    tail += ",\"locations\":" + locations.dump();
    append_member(tail, "projectId", project_id);
    append_member(tail, "proposalId", proposal_id);
    // A proposal without a thread still gets the member, with null as its value.
    append_member(tail, "threadId", proposal.thread_id ? Json(*proposal.thread_id) : Json());
    append_member(tail, "workspaceId", proposal.id);
    tail += '}';
    tail[0] = ',';
    reply.emplace_back(std::move(head));
    reply.emplace_back(std::move(pdf));
    reply.emplace_back(std::move(tail));
    return reply;
}

} // namespace quillora

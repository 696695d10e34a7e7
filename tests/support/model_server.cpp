/*
 * Answers each POST with the next queued answer, written as server-sent events, while the test
 * fills the queue and reads the request log. Server and test threads share the queue, the log and
 * the release flag under m_mutex; m_changed signals both a new request and the release. An
 * ordinary answer is built whole and sent at once, a stalled one is produced piece by piece until
 * released. An answer must be queued before the request meant to get it arrives, since an empty
 * queue yields "done".
 */
#include "tests/support/model_server.hpp"

#include "tests/support/loopback_server.hpp"
#include "tests/support/patience.hpp"

namespace quillora::testing {

namespace {

// The empty line at the end is what closes an event for the reader.
std::string sse_event(const std::string& type, Json data) {
    data["type"] = type;
    return "event: " + type + "\ndata: " + data.dump() + "\n\n";
}

Json text_message(const std::string& text) {
    return {{"type", "message"},
            {"role", "assistant"},
            {"content", Json::array({{{"type", "output_text"}, {"text", text}}})}};
}

} // namespace

ModelServer::ModelServer() : m_server(std::make_unique<LoopbackServer>()) {
    m_server->server().Post(
        "/v1/responses", [this](const httplib::Request& request, httplib::Response& response) {
            Answer answer;
            int number = 0;
            {
                std::lock_guard lock(m_mutex);
                // With exceptions off, a body that is not JSON is logged as a discarded value, so
                // it still counts as a request.
                m_requests.push_back(Json::parse(request.body, nullptr, false));
                // Taken under the same lock as the push, so numbers start at 1 and no two requests
                // share one: the first gets resp_1 and item_1_0.
                number = static_cast<int>(m_requests.size());
                if (m_answers.empty()) {
                    answer.items.push_back(text_message("done"));
                } else {
                    answer = std::move(m_answers.front());
                    m_answers.pop_front();
                }
                m_changed.notify_all();
            }
            if (!answer.stall) {
                response.set_content(stream_for(answer, number), "text/event-stream");
                return;
            }
            // The provider is called again as long as it returns true, so each call checks for the
            // release, waits a little and writes one comment.
            response.set_chunked_content_provider(
                "text/event-stream", [this, number](std::size_t, httplib::DataSink& sink) {
                    std::unique_lock lock(m_mutex);
                    if (m_released) {
                        lock.unlock();
                        sink.done();
                        return true;
                    }
                    m_changed.wait_for(lock, std::chrono::milliseconds(200));
                    // Unlocked before writing, so that a slow reader does not block the test or
                    // other requests.
                    lock.unlock();
                    std::string comment = ": waiting " + std::to_string(number) + "\n\n";
                    return sink.write(comment.data(), comment.size());
                });
        });
    m_server->start();
}

// The order matters: an open stalled stream would hold up the server's stop. The explicit reset
// ends the server while the mutex, condition and queues its handlers use still exist; as later
// members, they would otherwise be destroyed before it.
ModelServer::~ModelServer() {
    release_stalled();
    m_server.reset();
}

int ModelServer::port() const {
    return m_server->port();
}

std::string ModelServer::stream_for(const Answer& answer, int number) const {
    const std::string response_id = "resp_" + std::to_string(number);
    std::string text = sse_event("response.created", {{"response", {{"id", response_id}}}});
    for (std::size_t index = 0; index < answer.items.size(); ++index) {
        Json item = answer.items[index];
        item["id"] = "item_" + std::to_string(number) + "_" + std::to_string(index);
        text += sse_event("response.output_item.added", {{"output_index", index}, {"item", item}});
        text += sse_event("response.output_item.done", {{"output_index", index}, {"item", item}});
    }
    Json usage = {{"input_tokens", 10},
                  {"input_tokens_details", nullptr},
                  {"output_tokens", 5},
                  {"output_tokens_details", nullptr},
                  {"total_tokens", 15}};
    text +=
        sse_event("response.completed", {{"response", {{"id", response_id}, {"usage", usage}}}});
    return text;
}

void ModelServer::push(Answer answer) {
    std::lock_guard lock(m_mutex);
    m_answers.push_back(std::move(answer));
}

void ModelServer::answer_text(const std::string& text) {
    push({{text_message(text)}, false});
}

// The id is taken in a scope of its own because push() locks the same mutex, which is not
// recursive.
void ModelServer::answer_command(const Json& arguments) {
    std::string call_id;
    {
        std::lock_guard lock(m_mutex);
        call_id = "call_" + std::to_string(++m_next_call);
    }
    push({{Json{{"type", "function_call"},
                {"name", "exec_command"},
                {"arguments", arguments.dump()},
                {"call_id", call_id}}},
          false});
}

// `patch` must end with a newline, or the end marker would join its last line. The quoted 'EOF'
// keeps the shell from expanding anything in the patch.
void ModelServer::answer_patch(const std::string& patch) {
    answer_command(
        {{"cmd", "apply_patch <<'EOF'\n*** Begin Patch\n" + patch + "*** End Patch\nEOF\n"}});
}

void ModelServer::answer_stalled() {
    push({{}, true});
}

// The flag stays set, so answers stalled after this call end at once.
void ModelServer::release_stalled() {
    std::lock_guard lock(m_mutex);
    m_released = true;
    m_changed.notify_all();
}

std::vector<Json> ModelServer::requests() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}

bool ModelServer::wait_requests(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, patient(limit), [&] { return m_requests.size() >= count; });
}

} // namespace quillora::testing

// Peers that answer with hostile JSON, through the driver held to a memory limit: a web service
// whose project listings are deeply nested, or flat and costly, or past the body cap, and an
// agent program whose reply is a line of millions of small objects. Each request is answered with
// an error, within the limit, and the driver goes on answering.
//
// By default the peers' bodies and lines are a few megabytes and the driver's bound on a peer's
// JSON is lowered to k_quick_bound through QUILLORA_PEER_JSON_BYTES, so that each refusal for cost
// is still reached, quickly under the sanitizers. QUILLORA_HOSTILE_FULL_SIZES=1 runs the full
// sizes against the stated 256 MiB bound instead: listings of 16 and 64 MiB, a genuine listing of
// 16 MiB and an agent line of 120 MiB (minutes under the sanitizers; on a machine too slow to
// read that line within the agent's 90-second request deadline, QUILLORA_HOSTILE_AGENT_LINE_MIB
// sets a shorter one).

#include "tests/core/sync/sync_fixture.hpp"
#include "tests/support/agent_support.hpp"
#include "tests/support/driver_session.hpp"
#include "tests/support/memory_limit.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace quillora {
namespace {

using namespace std::chrono_literals;
using testing::DriverSession;
using testing::FakeAgent;
using testing::FakeSyncServer;
using testing::TempDir;

constexpr std::size_t k_mib = std::size_t(1) << 20;
// What the driver is held to: the limit under which a listing of 64 MiB, read without a bound,
// ended it.
constexpr std::size_t k_limit_mib = 2048;
// Reading tens of megabytes under the sanitizers of a loaded machine takes a while.
constexpr auto k_slow = 300s;
// The bound on a peer's JSON that the driver states, and the one the quick run lowers it to.
constexpr std::size_t k_stated_bound = 256 * k_mib;
constexpr std::size_t k_quick_bound = 8 * k_mib;

bool full_sizes() {
    const char* full = std::getenv("QUILLORA_HOSTILE_FULL_SIZES");
    return full && std::string(full) == "1";
}

// The driver's bound on a peer's JSON in this run, and a driver held to the memory limit with it.
std::size_t peer_bound() {
    return full_sizes() ? k_stated_bound : k_quick_bound;
}
testing::DriverOptions limited_driver() {
    auto options = testing::memory_limited(k_limit_mib);
    if (!full_sizes())
        options.environment.emplace_back("QUILLORA_PEER_JSON_BYTES", std::to_string(k_quick_bound));
    return options;
}
std::string over_bound() {
    return "value larger than " + std::to_string(peer_bound()) + " bytes in memory";
}

// A listing body of `element` repeated, comma-separated, to about `bytes` bytes, between `open`
// and `close`: a "generated" fault of the fake service.
Json flat(const std::string& open, const std::string& element, std::size_t bytes,
          const std::string& close) {
    std::size_t count = (bytes - open.size() - close.size() + 1) / (element.size() + 1);
    return Json::array(
        {Json::array({open, 1}), Json::array({element, count, ","}), Json::array({close, 1})});
}

// `{"projects":` and `depth` arrays inside each other, about `bytes` bytes in all.
Json nested(std::size_t bytes) {
    std::size_t depth = (bytes - 13) / 2;
    return Json::array({Json::array({"{\"projects\":", 1}), Json::array({"[", depth}),
                        Json::array({"]", depth}), Json::array({"}", 1})});
}

// One hostile listing: the fault the fake service answers with, and the error the driver names.
struct ListingCase {
    std::string name;
    Json fault;
    std::string kind;
    std::string message; // how it begins
};
void PrintTo(const ListingCase& c, std::ostream* out) {
    *out << c.name;
}

// The most the HTTP layer takes: 64 MiB.
constexpr std::size_t k_cap = 64 * k_mib;

// The listings: 16 and 64 MiB in full, else 1 and 4 MiB, each costing past the bound in force.
std::vector<ListingCase> listing_cases() {
    const std::size_t small = full_sizes() ? 16 * k_mib : k_mib;
    const std::size_t large = full_sizes() ? k_cap : 4 * k_mib;
    const std::string costly = "invalid project page response: " + over_bound();
    return {
        {"SmallNested",
         {{"generated", nested(small)}},
         "invalidResponse",
         "invalid project page response: nesting deeper than 512 levels at line 1 column "},
        {"LargeNested",
         {{"generated", nested(large)}},
         "invalidResponse",
         "invalid project page response: nesting deeper than 512 levels at line 1 column "},
        {"SmallListingOfEmptyArrays",
         {{"generated", flat("{\"projects\":[", "[]", small, "]}")}},
         "invalidResponse",
         costly},
        {"LargeListingOfEmptyArrays",
         {{"generated", flat("{\"projects\":[", "[]", large, "]}")}},
         "invalidResponse",
         costly},
        {"LargeListingOfEmptyObjects",
         {{"generated", flat("[", "{}", large, "]")}},
         "invalidResponse",
         costly},
        {"ABodyDeclaredPastTheCap",
         {{"generated", flat("[", "{}", k_cap + k_mib, "]")}},
         "invalidResponse",
         "invalid project page response: response larger than 67108864 bytes"},
        {"ABodyTheServerCallsTooLarge",
         {{"status", 413}, {"body", "{}"}},
         "http",
         "server returned 413"},
    };
}

// Each row on a driver and a fake service of its own, one test each.
class HostileListing : public ::testing::TestWithParam<ListingCase> {};

TEST_P(HostileListing, AWebServiceListingPastItsBoundIsAnErrorAndTheDriverGoesOn) {
    const ListingCase& c = GetParam();
    TempDir dir;
    FakeSyncServer server(dir / "server");
    server.set_faults({{"paged", c.fault}});
    DriverSession driver(dir.path(), limited_driver());
    Json args = {{"serverUrl", server.url()}, {"apiKey", "test-key"}};
    auto listed = driver.request("quillora_list_projects", args, k_slow);
    ASSERT_TRUE(listed) << driver.stderr_text();
    ASSERT_TRUE(listed->contains("error")) << listed->dump().substr(0, 300);
    EXPECT_EQ((*listed)["error"]["kind"], c.kind);
    std::string message = (*listed)["error"]["message"];
    EXPECT_TRUE(message.starts_with(c.message)) << message;
    // Still answering, the same command included.
    server.set_faults(Json::object());
    auto again = driver.request("quillora_list_projects", args, k_slow);
    ASSERT_TRUE(again) << driver.stderr_text();
    EXPECT_EQ((*again)["ok"], Json::array()) << again->dump();
    driver.close_input();
    EXPECT_EQ(driver.wait_exit(60s), 0) << driver.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileListing, ::testing::ValuesIn(listing_cases()),
                         [](const auto& info) { return info.param.name; });

// A listing of many genuine projects on one page, 16 MiB of them in full (else 1 MiB), is read
// whole within the stated bound.
TEST(HostilePeers, AManyProjectListingWithinTheBoundIsRead) {
    TempDir dir;
    FakeSyncServer server(dir / "server");
    const std::string project = R"({"id":"p","name":"a name","lastModified":1700000000000})";
    const std::size_t size = full_sizes() ? 16 * k_mib : k_mib;
    Json parts = flat("[", project, size, "]");
    std::size_t count = parts[1][1];
    server.set_faults({{"paged", {{"generated", parts}}}});
    DriverSession driver(dir.path(), testing::memory_limited(k_limit_mib));
    auto listed = driver.request("quillora_list_projects",
                                 {{"serverUrl", server.url()}, {"apiKey", "test-key"}}, k_slow);
    ASSERT_TRUE(listed) << driver.stderr_text();
    ASSERT_TRUE(listed->contains("ok")) << listed->dump().substr(0, 300);
    // One id, seen once: repeats are dropped after the first.
    EXPECT_EQ((*listed)["ok"].size(), 1u);
    EXPECT_GT(count, size / 64);
}

// An agent reply of 120 MiB of small objects fails its request at once (it would wait for its
// deadline otherwise), and the agent's next reply is delivered as ever.
TEST(HostilePeers, AnAgentLineOfManySmallObjectsIsRefusedAndTheDriverGoesOn) {
    // In full within the 128 MiB line cap (QUILLORA_HOSTILE_AGENT_LINE_MIB sets a shorter line),
    // else 2 MiB, which costs past the lowered bound.
    std::size_t line_bytes = full_sizes() ? 120 * k_mib : 2 * k_mib;
    if (const char* mib = std::getenv("QUILLORA_HOSTILE_AGENT_LINE_MIB"); mib && full_sizes())
        line_bytes = std::stoul(mib) * k_mib;
    TempDir dir;
    FakeAgent fake(dir / "fake");
    auto steps = testing::initialize_steps();
    steps.push_back({{"expect", "account/logout"}});
    steps.push_back(
        {{"send_parts", flat("{\"id\":$ID,\"result\":[", "{\"a\":1}", line_bytes, "]}")}});
    steps.push_back({{"expect", "account/logout"}});
    steps.push_back({{"reply", {{"done", true}}}});
    fake.script(steps);
    testing::write_text(dir / "data" / "codex-path.txt", FakeAgent::program().string());
    auto options = limited_driver();
    options.environment.emplace_back("QUILLORA_FAKE_AGENT_SCRIPT", fake.script_path.string());
    DriverSession driver(dir.path(), options);
    auto refused = driver.request("codex_account", {{"action", "logout"}}, k_slow);
    ASSERT_TRUE(refused) << driver.stderr_text();
    EXPECT_EQ(*refused,
              (Json{{"id", (*refused)["id"]}, {"error", "Codex reply refused: " + over_bound()}}));
    auto answered = driver.request("codex_account", {{"action", "logout"}}, k_slow);
    ASSERT_TRUE(answered) << driver.stderr_text();
    EXPECT_EQ((*answered)["ok"], (Json{{"done", true}}));
    driver.close_input();
    EXPECT_EQ(driver.wait_exit(60s), 0) << driver.stderr_text();
}

// The status holds the agent's account reply while it asks for the models, and the two replies
// together pass the whole (5 MiB each beside a whole of 8 MiB): the held reply lends its room to
// the one it waits for, and the status is answered, where the models' reply waited for that room
// until the request's 90-second deadline ("Codex request timed out").
TEST(HostilePeers, AStatusWhoseRepliesTogetherPassTheWholeIsAnswered) {
    constexpr std::size_t k_reply = 5 * k_mib;
    TempDir dir;
    FakeAgent fake(dir / "fake");
    auto steps = testing::initialize_steps();
    steps.push_back({{"expect", "account/read"}});
    steps.push_back({{"reply_big", k_reply}});
    steps.push_back({{"expect", "model/list"}});
    steps.push_back({{"reply_big", k_reply}});
    fake.script(steps);
    testing::write_text(dir / "data" / "codex-path.txt", FakeAgent::program().string());
    auto options = limited_driver();
    options.environment.emplace_back("QUILLORA_FAKE_AGENT_SCRIPT", fake.script_path.string());
    options.environment.emplace_back("QUILLORA_MEMORY_WHOLE_BYTES", std::to_string(8 * k_mib));
    DriverSession driver(dir.path(), options);
    auto status = driver.request("codex_status", Json::object(), k_slow);
    ASSERT_TRUE(status) << driver.stderr_text();
    ASSERT_TRUE(status->contains("ok")) << status->dump().substr(0, 300);
    EXPECT_EQ((*status)["ok"]["account"].get_ref<const std::string&>().size(), k_reply);
    EXPECT_EQ((*status)["ok"]["models"].get_ref<const std::string&>().size(), k_reply);
    driver.close_input();
    EXPECT_EQ(driver.wait_exit(60s), 0) << driver.stderr_text();
}

// A reply that the agent's reader drops fails its request at once with the cause, rather than
// by the request's 90-second deadline; a reply that begins with a byte-order mark is read.
TEST(HostilePeers, AnAgentReplyThatIsDroppedAnswersItsCauseAtOnce) {
    struct Case {
        std::string name;
        Json step;
        Json answer; // the whole answer, or how its error begins
        bool error;
    };
    const std::vector<Case> cases = {
        {"nested 100,000 levels",
         {{"send_parts",
           Json::array({Json::array({"{\"id\":$ID,\"result\":", 1, ""}),
                        Json::array({"[", 100'000, ""}), Json::array({"]", 100'000, ""}),
                        Json::array({"}", 1, ""})})}},
         "Codex reply refused: nesting deeper than 512 levels at line 1 column ",
         true},
        {"a number of a million digits",
         {{"send_parts",
           Json::array({Json::array({"{\"id\":$ID,\"result\":", 1, ""}),
                        Json::array({"7", 1'000'000, ""}), Json::array({"}", 1, ""})})}},
         "Codex reply refused: number out of range at line 1 column ",
         true},
        {"a byte-order mark first",
         {{"send_raw", "\xEF\xBB\xBF{\"id\":$ID,\"result\":{\"done\":true}}"}},
         {{"done", true}},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        FakeAgent fake(dir / "fake");
        auto steps = testing::initialize_steps();
        steps.push_back({{"expect", "account/logout"}});
        steps.push_back(c.step);
        steps.push_back({{"expect", "account/logout"}});
        steps.push_back({{"reply", {{"next", true}}}});
        fake.script(steps);
        testing::write_text(dir / "data" / "codex-path.txt", FakeAgent::program().string());
        auto options = limited_driver();
        options.environment.emplace_back("QUILLORA_FAKE_AGENT_SCRIPT", fake.script_path.string());
        DriverSession driver(dir.path(), options);
        auto first = driver.request("codex_account", {{"action", "logout"}}, k_slow);
        ASSERT_TRUE(first) << driver.stderr_text();
        if (c.error) {
            ASSERT_TRUE(first->contains("error")) << first->dump().substr(0, 300);
            std::string message = (*first)["error"];
            EXPECT_TRUE(message.starts_with(c.answer.get<std::string>())) << message;
        } else {
            EXPECT_EQ((*first)["ok"], c.answer) << first->dump().substr(0, 300);
        }
        auto next = driver.request("codex_account", {{"action", "logout"}}, k_slow);
        ASSERT_TRUE(next) << driver.stderr_text();
        EXPECT_EQ((*next)["ok"], (Json{{"next", true}}));
        driver.close_input();
        EXPECT_EQ(driver.wait_exit(60s), 0) << driver.stderr_text();
    }
}

} // namespace
} // namespace quillora

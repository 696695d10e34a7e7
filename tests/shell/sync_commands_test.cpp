// The sync commands through the dispatcher, with a backend that is shutting down.
#include "core/backend/lifecycle.hpp"
#include "core/sync/sync_link.hpp"
#include "shell/commands/sync_commands.hpp"
#include "tests/core/sync/sync_paths.hpp"
#include "tests/support/test_support.hpp"

#include <gtest/gtest.h>

#include <future>

namespace quillora {
namespace {

using testing::TempDir;

// The smallest application these commands need: it offers a managed backend, or none while the
// field is empty.
class SyncBackendApp final : public ShellApp {
  public:
    std::optional<Backend> managed_backend() const override { return backend; }
    std::optional<Backend> backend;
};

// With ok false, value holds the error in place of the result.
struct SyncAnswer {
    bool ok;
    Json value;
};

// Turns the dispatcher's callback into a plain return value by blocking until the command has
// answered.
SyncAnswer call_sync(const CommandTable& table, const std::string& command, Json args,
                     std::shared_ptr<ShellApp> app) {
    std::promise<SyncAnswer> answered;
    auto future = answered.get_future();
    // The responder captures answered by reference, so this frame must outlive the command's
    // answer; the wait at the end sees to that.
    Invocation invocation{command, std::move(args), std::move(app), nullptr,
                          Responder([&](bool ok, std::string text) {
                              answered.set_value({ok, Json::parse(text)});
                          })};
    // A false return means that no command took the invocation, so the not-found text is made here
    // instead of waiting for an answer.
    if (!dispatch_command(table, std::move(invocation)))
        return {false, not_found_message(command)};
    return future.get();
}

// Reading a folder's link fails on nothing but its arguments, also once the shutdown has begun.
TEST(SyncCommands, TheLinkIsReadWhileTheBackendShutsDown) {
    TempDir temp;
    testing::TestBackend test(temp.path());
    auto app = std::make_shared<SyncBackendApp>();
    app->backend = test.backend;
    CommandTable table;
    add_sync_commands(table);
    auto linked = temp / "linked";
    std::filesystem::create_directories(linked);
    ASSERT_TRUE(sync::write_sync_metadata(linked, {"https://server", "p1", "Paper", 3, 4}));
    std::filesystem::create_directories(temp / "plain");

    // The link was stored beforehand. From here on a command that had to begin a backend operation
    // would be refused, so a successful read shows that it needs none.
    shutdown_backend(test.backend);
    auto read = call_sync(table, "quillora_sync_meta", {{"projectRoot", linked.string()}}, app);
    ASSERT_TRUE(read.ok) << read.value.dump();
    EXPECT_EQ(read.value["name"], "Paper") << read.value.dump();
    auto none =
        call_sync(table, "quillora_sync_meta", {{"projectRoot", (temp / "plain").string()}}, app);
    ASSERT_TRUE(none.ok) << none.value.dump();
    // A folder without a link is a success with null, not an error.
    EXPECT_TRUE(none.value.is_null()) << none.value.dump();
}

} // namespace
} // namespace quillora

#pragma once

// The long commands of the stop sweep: each on a fixture whose work takes far longer than a stop
// may, started through a driver, with what its stop must leave. Shared by the sweep test and the
// stop benchmark. Not thread-safe: one case runs at a time.

#include "platform/json/json_store.hpp"
#include "tests/support/driver_session.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillora::testing {

// Quick: the fixtures and moments every test run can afford. Full: fixtures ten times larger and
// more moments (QUILLORA_STOP_SWEEP=full).
enum class SweepScale { Quick, Full };
SweepScale sweep_scale();
// How long after the command is sent each stop comes.
std::vector<std::chrono::milliseconds> sweep_moments(SweepScale scale);

class SweepCase {
  public:
    virtual ~SweepCase() = default;
    // The folder the driver runs in (its --data, --home and --temp are below it).
    virtual std::filesystem::path root() const = 0;
    virtual DriverOptions options() const { return {}; }
    // Puts the fixture back as it was before the command, before each run.
    virtual void reset() {}
    // Sends the long command (after any quick set-up request) and returns its request id.
    virtual int send(DriverSession& driver) = 0;
    // What the stop must leave whole: compared before the command, after the exit, and a moment
    // later.
    virtual Json state() const = 0;
    // Checks the command's answer and the state it left; the command either finished (its answer
    // says so) or left `before`.
    virtual void check(const Json& answer, const Json& before, const Json& after) const = 0;
    // Checks the state left by a command that got no answer: a stop that came before its line was
    // started (it never ran), or one whose deadline cut the command before it heard the stop (a
    // machine too busy to let it run), which leaves what a kill at that moment leaves for the
    // next start to settle. By default: the state before, for a command that a cut leaves so.
    virtual void check_cut(const Json& before, const Json& after) const;
    // Checks what the next start makes of what the stop left (a replay finished or undone, what a
    // cut command left settled).
    virtual void check_next_start(DriverSession& driver, const Json& before) const;
};

// Each case's name and the maker of its fixture: a sweep makes one case at a time, since the
// fixtures are large.
struct SweepCaseMaker {
    std::string name;
    std::function<std::unique_ptr<SweepCase>()> make;
};
std::vector<SweepCaseMaker> sweep_cases(SweepScale scale);

// Every file below `root` (links and entries named in `skip` left out), path to size and a hash
// of its bytes.
Json tree_fingerprint(const std::filesystem::path& root, const std::vector<std::string>& skip = {});

} // namespace quillora::testing

// The crash-point sweep: each command of the table is run by the driver with a library preloaded
// that ends the process just before its Nth file-system mutation, for every N the command makes,
// and then just after it. The whole sweep (QUILLORA_CRASH_SWEEP=full) takes every point of both;
// the quick sweep of every test run takes at most k_quick_before points before a mutation and
// k_quick_after after one of each command, spread over its mutations, each row at moments of its
// own (the first and the last mutation in every row). After each point a
// fresh start on the same folders checks what a user would (tests/support/crash_sweep.hpp lists the
// checks). A point that fails a check the command does not list in `known` fails the test; a listed
// check that no point fails any more is reported, for the list to be shortened. Every command
// prints its points swept and failed. With QUILLORA_CRASH_KNOWN=skip a command that lists known
// failures is skipped, saying so. A row may spread its points over several test entries (its
// `shards`), each making its own counting run and taking every Nth point.

#include "tests/support/crash_sweep.hpp"
#include "tests/support/memory_scratch.hpp"
#include "tests/support/test_support.hpp"
#include "tests/tools/crash_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

namespace quillora {
namespace {

namespace fs = std::filesystem;
using testing::Check;
using testing::CrashCommand;
using testing::KnownFailure;

// The points of each command the quick sweep takes, spread over its mutations: the whole sweep
// of every command takes hours under the sanitizers (CI runs it apart, against the release
// driver); these catch a fault cheaply on every test run. Each row shifts its points by its own
// share of a gap (quick_shift), so that across the table the samples look at different moments
// between the first and the last mutation, before one and after one.
constexpr long k_quick_before = 4;
constexpr long k_quick_after = 3;

// The shift of row `row`'s quick points, 0 to 1 of a gap: the golden ratio's fractional steps,
// which spread any run of rows over the gap; the points after a mutation lie half a gap on.
double quick_shift(std::size_t row, testing::Moment moment) {
    double shift = double(row) * 0.6180339887 + (moment == testing::Moment::After ? 0.5 : 0.0);
    return shift - double(long(shift));
}

// How many points run at once: QUILLORA_CRASH_PARALLEL, else four (the share of the machine the
// test run gives each sweep).
int parallel_points() {
    const char* named = std::getenv("QUILLORA_CRASH_PARALLEL");
    int count = named ? std::atoi(named) : 0;
    return count > 0 ? count : 4;
}

// Whether QUILLORA_CRASH_KNOWN=skip asks to leave out the commands that still list known
// failures (CI's whole sweep: the others must pass every point).
bool skip_known_rows() {
    const char* named = std::getenv("QUILLORA_CRASH_KNOWN");
    return named && std::string(named) == "skip";
}

// One test entry: a row of the table, or a shard of its points when the row spreads them over
// several entries.
struct SweepEntry {
    std::size_t row = 0;
    testing::Shard shard;
};

std::vector<SweepEntry> sweep_entries() {
    std::vector<SweepEntry> entries;
    const auto all = crash_commands();
    for (std::size_t row = 0; row < all.size(); ++row)
        for (int index = 0; index < std::max(all[row].shards, 1); ++index)
            entries.push_back({row, {.index = index, .count = std::max(all[row].shards, 1)}});
    return entries;
}

// "setup_project_venv", or "setup_project_venv (shard 1 of 3)".
std::string entry_title(const std::string& name, const testing::Shard& shard) {
    if (shard.count <= 1)
        return name;
    return name + " (shard " + std::to_string(shard.index + 1) + " of " +
           std::to_string(shard.count) + ")";
}

std::ostream& operator<<(std::ostream& out, const SweepEntry& entry) {
    return out << entry_title(crash_commands().at(entry.row).name, entry.shard);
}

class CrashSweep : public ::testing::TestWithParam<SweepEntry> {};

TEST_P(CrashSweep, EveryPointLeavesAStateTheNextStartSettles) {
    const auto [row, shard] = GetParam();
    auto command = crash_commands().at(row);
    if (auto known = known_failures(); known.contains(command.name))
        command.known = known.at(command.name);
    if (!command.known.empty() && skip_known_rows()) {
        std::cout << "[crash sweep] " << command.name << ": skipped, it lists "
                  << command.known.size() << " known failures (QUILLORA_CRASH_KNOWN=skip)\n";
        GTEST_SKIP() << command.name << " lists known failures";
    }
    bool full = std::getenv("QUILLORA_CRASH_SWEEP") &&
                std::string(std::getenv("QUILLORA_CRASH_SWEEP")) == "full";
    std::vector<testing::SweepPass> passes;
    for (auto [moment, most] : {std::pair{testing::Moment::Before, k_quick_before},
                                std::pair{testing::Moment::After, k_quick_after}})
        passes.push_back({.moment = moment,
                          .most = full ? 0 : most,
                          .shift = full ? 0.0 : quick_shift(row, moment)});
    if (auto driver = testing::sweep_driver(); !driver.empty()) {
        ASSERT_TRUE(fs::is_regular_file(driver))
            << "QUILLORA_CRASH_DRIVER: no driver at " << driver;
    }
    testing::TempDir folder(command.place == CrashCommand::Place::Memory
                                ? testing::memory_scratch()
                                : fs::temp_directory_path());
    auto sweep = testing::sweep_command(command, folder.path(), passes, parallel_points(), shard);
    const std::string title = entry_title(command.name, shard);

    EXPECT_GT(sweep.mutations, 0) << "the command made no mutation that was counted";
    for (const auto& [check, text] : sweep.finished_failures)
        ADD_FAILURE() << command.name << " run to its end: " << check_name(check) << ": " << text;
    std::map<Check, int> failed_by_check;
    int reached = 0;
    int failed = 0;
    for (const auto& point : sweep.points) {
        reached += point.reached;
        failed += !point.failures.empty();
        for (const auto& [check, text] : point.failures) {
            ++failed_by_check[check];
            bool known = std::any_of(command.known.begin(), command.known.end(),
                                     [&](const KnownFailure& k) { return k.check == check; });
            std::string where = command.name + " point " + std::to_string(point.number) +
                                (point.moment == testing::Moment::After ? " (after)" : "") + " [" +
                                point.call + "]: " + check_name(check) + ": " + text;
            if (known)
                std::cout << "[crash sweep] known: " << where << "\n";
            else
                ADD_FAILURE() << where;
        }
    }
    std::cout << "[crash sweep] " << title << ": " << sweep.mutations << " mutations, " << reached
              << " points swept, " << failed << " failed";
    for (const auto& [check, count] : failed_by_check)
        std::cout << "; " << check_name(check) << " " << count;
    std::cout << "\n";
    // A shard sees only its share of the points: another shard may still fail the check.
    for (const auto& known : command.known)
        if (!failed_by_check.contains(known.check))
            std::cout << "[crash sweep] " << title << " no longer fails \""
                      << check_name(known.check) << "\" (" << known.reason << ")"
                      << (shard.count > 1 ? ": if no other shard fails it either, " : ": ")
                      << "take it off the known list\n";
}

INSTANTIATE_TEST_SUITE_P(Commands, CrashSweep, ::testing::ValuesIn(sweep_entries()),
                         [](const ::testing::TestParamInfo<SweepEntry>& info) {
                             std::string name;
                             const auto all = crash_commands();
                             for (char c : all[info.param.row].name)
                                 if (std::isalnum(static_cast<unsigned char>(c)))
                                     name += c;
                                 else if (!name.empty() && name.back() != '_')
                                     name += '_';
                             const auto& shard = info.param.shard;
                             if (shard.count > 1)
                                 name += "_shard" + std::to_string(shard.index + 1) + "of" +
                                         std::to_string(shard.count);
                             return name;
                         });

} // namespace
} // namespace quillora

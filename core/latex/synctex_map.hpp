#pragma once

// The rectangles of every source line in a SyncTeX file (the jump from source to PDF).

#include "core/backend/shutdown_check.hpp"
#include "core/latex/source_box.hpp"
#include "core/latex/synctex_cost.hpp"
#include "platform/fs/folder.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

namespace synctex {

// One "Input:" line with a valid tag, in file order. The name is a slice of the index's `names`.
struct InputDeclaration {
    std::uint32_t tag = 0;
    std::uint32_t name_offset = 0;
    std::uint32_t name_size = 0;
    std::int32_t previous = -1; // the earlier declaration of the same tag, -1 when none
};

// A box or a point of the file, before its input is resolved against a folder. A box ("(" or
// "h" line) carries its own rectangle; a point ("x", "g", "k", "$" line) takes the rectangle of
// the box that enclosed it.
struct LineEntry {
    std::int32_t input = 0; // the declaration in force for the record's tag
    // Points: index of the enclosing box entry (>= 0); boxes: -1 - index of their rectangle.
    std::int32_t box = -1;
    std::uint32_t line = 0;
    std::uint32_t page = 0;

    bool is_point() const { return box >= 0; }
};

// The rectangle of a box in PDF points, every number finite.
struct Rectangle {
    double x = 0;
    double y = 0;
    double w = 0;
    double h = 0;
};

class ResolvedInputs;

// A SyncTeX file read once, independent of the folder its names are resolved against, so that
// it can be kept and answered from many times. Sixteen bytes per point and 48 per box, in blocks
// (no doubling copies): about as much memory as the record lines it holds. Immutable once built
// (the memo of resolved inputs aside, which is thread-safe); safe to share.
struct LineIndex {
    std::string names; // the names of all declarations, back to back
    std::vector<InputDeclaration> inputs;
    BlockList<LineEntry> entries;
    BlockList<Rectangle> rectangles;
    // Set when building stopped because the index would cost more than its budget.
    bool over_budget = false;
    // Set when building stopped because the stop was raised.
    bool stopped = false;
    // What building counted, the maps it used on the way included: never less than cost().
    std::size_t counted_cost = 0;
    // What the inputs resolved against the folders kept in the memo may hold together (what the
    // file's budget leaves beside its indexes).
    std::size_t resolve_budget = std::numeric_limits<std::size_t>::max();

    std::string_view name(const InputDeclaration& input) const {
        return std::string_view(names).substr(input.name_offset, input.name_size);
    }
    // The rectangle of a box entry, or of the box enclosing a point entry.
    const Rectangle& rectangle(const LineEntry& entry) const;
    // The input of the entry that owns the rectangle (the enclosing box for a point).
    std::int32_t rectangle_input(const LineEntry& entry) const;
    // The memory the index holds, in bytes: its lists with the room they keep.
    std::size_t cost() const;

    // The inputs resolved against `base`: resolved on the first call for that folder and kept
    // with the index, so that repeated lookups do not resolve every input again. The folders kept
    // hold at most resolve_budget together (the oldest dropped first). A resolution that would
    // pass that budget, or that `stop` ended, is returned (see ResolvedInputs::end) but not kept.
    // Thread-safe; callers for one index wait for each other.
    std::shared_ptr<const ResolvedInputs> resolved(const std::filesystem::path& base,
                                                   const ShutdownCheck& stop = {}) const;
    // The same against the open folder `base_folder` found at `base` (HeldInputNames): kept for
    // that folder, known by its path and its identity.
    std::shared_ptr<const ResolvedInputs> resolved(const Folder& base_folder,
                                                   const std::filesystem::path& base,
                                                   const ShutdownCheck& stop = {}) const;
    // What the resolved inputs kept in the memo hold, in bytes. Thread-safe.
    std::size_t resolved_cost() const;

    struct Memo;
    std::shared_ptr<Memo> memo;
};

// Reads the whole text in one pass. Entries whose tag has no declaration at all are left out;
// the others wait for resolve_inputs. Boxes whose position or size is not a finite number are
// dropped like boxes without width or height. Stops with `over_budget` set once the index, with
// what building it holds beside it, would cost more than `budget` bytes, and with `stopped` set
// once `stop` is raised.
LineIndex build_line_index(std::string_view text,
                           std::size_t budget = std::numeric_limits<std::size_t>::max(),
                           const ShutdownCheck& stop = {});

// How a resolution of inputs ended: complete, or cut short (every file then null).
enum class ResolveEnd { Done, OverBudget, Stopped };

// The file of each declaration in force after it, relative to `base` with "/" separators, or
// null: names are resolved against `base` (absolute names taken as they are), links resolved on
// both sides, and only existing files inside `base` count. A declaration that does not count
// leaves the earlier one of its tag in force. Each distinct folder of the names is resolved
// once, then only the file's own name is looked at in it, so a file declaring thousands of
// inputs in one folder reaches through that folder's links once. What the result holds, with
// the folders resolved on the way, is counted against `budget`; past it, or once `stop` is
// raised (asked before each declaration), the resolution ends with every file null. Reads the
// file system; blocks.
class ResolvedInputs {
  public:
    ResolvedInputs(const LineIndex& index, const std::filesystem::path& base,
                   std::size_t budget = std::numeric_limits<std::size_t>::max(),
                   const ShutdownCheck& stop = {});
    // The same with the names looked at through the open folder `base_folder`, found at `base`,
    // never by path (HeldInputNames): a link or another folder put at `base`, or at a folder
    // below it, is never consulted, and only entries reached through `base_folder` count.
    ResolvedInputs(const LineIndex& index, const Folder& base_folder,
                   const std::filesystem::path& base,
                   std::size_t budget = std::numeric_limits<std::size_t>::max(),
                   const ShutdownCheck& stop = {});
    // The file of declaration `input`, or null.
    const std::string* file(std::int32_t input) const {
        return input < 0 || m_end != ResolveEnd::Done ? nullptr
                                                      : m_files[static_cast<std::size_t>(input)];
    }
    ResolveEnd end() const { return m_end; }
    // The memory the result holds, in bytes.
    std::size_t cost() const;
    // What resolving counted, the folders resolved on the way included: never less than cost().
    std::size_t counted_cost() const { return m_counted; }

  private:
    // The file a name stands for, relative to the base; `over` set past the budget.
    using NameResolver =
        std::function<std::optional<std::string>(std::string_view name, bool& over)>;

    void resolve(const LineIndex& index, const NameResolver& resolver, IndexCost& cost,
                 const ShutdownCheck& stop);
    void finish(IndexCost& cost, bool over_budget);

    std::vector<std::string> m_texts;
    std::vector<const std::string*> m_files;
    ResolveEnd m_end = ResolveEnd::Done;
    std::size_t m_counted = 0;
};

// Called with the base folder each time the inputs of an index are resolved (for tests that
// count resolutions); empty by default.
void set_resolve_inputs_hook(std::function<void(const std::filesystem::path&)> hook);

// Calls `visit(box)` for each box of the index resolved against `inputs`, in file order, with
// repeated point rectangles (same file, line, page, x and y) left out; a false from `visit` ends
// the walk. The set that finds the repeats is counted against `cost`: false once it would pass
// the budget (or `visit` ended the walk), true when every box was visited.
bool visit_boxes(const LineIndex& index, const ResolvedInputs& inputs, IndexCost& cost,
                 const std::function<bool(const SourceBox&)>& visit);

// The boxes of visit_boxes as a list (no budget).
std::vector<SourceBox> resolve_boxes(const LineIndex& index, const ResolvedInputs& inputs);

} // namespace synctex

// Every rectangle of every source line inside `base_folder`: the boxes of "(" and "h" records,
// and for each point record the rectangle of the box around it. Never fails; lines that do not
// parse are skipped.
std::vector<SourceBox> map_synctex_lines(std::string_view text,
                                         const std::filesystem::path& base_folder);

} // namespace quillora

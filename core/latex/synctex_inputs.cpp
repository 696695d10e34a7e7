#include "core/latex/synctex_held_inputs.hpp"
#include "core/latex/synctex_map.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <algorithm>
#include <unordered_map>

namespace quillora {

namespace synctex {

namespace {

std::function<void(const std::filesystem::path&)>& resolve_hook() {
    static std::function<void(const std::filesystem::path&)> hook;
    return hook;
}

} // namespace

void set_resolve_inputs_hook(std::function<void(const std::filesystem::path&)> hook) {
    resolve_hook() = std::move(hook);
}

namespace {

// The canonical form of a path, with the canonical form of each distinct folder found once:
// for a name whose last part is a plain file or folder, the folder's canonical form joined
// with that part is the path's canonical form. Folders are kept as text (a path object keeps a
// list of its parts beside its text) and counted against the resolution's cost.
class CanonicalPaths {
  public:
    CanonicalPaths(IndexCost& cost, std::filesystem::path canonical_base)
        : m_cost(cost), m_base(std::move(canonical_base)) {}

    // The canonical form of `path` (absolute) relative to the canonical base, as text with "/"
    // separators; nothing when it does not exist, cannot be resolved or lies outside the base.
    std::optional<std::string> relative_of(const std::filesystem::path& path, bool& over) {
        auto canonical = of(path, over);
        if (!canonical)
            return std::nullopt;
        auto [base_end, path_end] =
            std::mismatch(m_base.begin(), m_base.end(), canonical->begin(), canonical->end());
        if (base_end != m_base.end())
            return std::nullopt;
        std::filesystem::path relative;
        for (auto part = path_end; part != canonical->end(); ++part)
            relative /= *part;
        std::string text = lossy_path_text(relative);
        for (char& c : text) {
            if (c == '\\')
                c = '/';
        }
        return text;
    }

    // The canonical form of `path` (absolute), or nothing when it does not exist or cannot be
    // resolved; `over` is set when remembering its folder would pass the budget.
    std::optional<std::filesystem::path> of(const std::filesystem::path& path, bool& over) {
        namespace fs = std::filesystem;
        std::error_code error;
        fs::path leaf = path.filename();
        if (leaf.empty() || leaf == "." || leaf == "..") {
            fs::path canonical = fs::canonical(path, error);
            return error ? std::nullopt : std::optional(canonical);
        }
        const std::string* folder = folder_of(path.parent_path(), over);
        if (!folder)
            return std::nullopt;
        fs::path candidate = fs::path(*folder) / leaf;
        auto status = fs::symlink_status(candidate, error);
        if (error || !fs::exists(status))
            return std::nullopt;
        if (fs::is_symlink(status)) {
            // A link in the last place is followed wherever it goes.
            fs::path canonical = fs::canonical(candidate, error);
            return error ? std::nullopt : std::optional(canonical);
        }
        return candidate;
    }

  private:
    // The canonical text of `folder`, or null when it cannot be resolved (remembered either way).
    const std::string* folder_of(const std::filesystem::path& folder, bool& over) {
        auto known = m_folders.find(folder.native());
        if (known != m_folders.end())
            return known->second ? &*known->second : nullptr;
        std::error_code error;
        std::filesystem::path canonical = std::filesystem::canonical(folder, error);
        std::optional<std::string> text;
        if (!error)
            text = canonical.native();
        std::size_t held = held_bytes(folder.native()) + (text ? held_bytes(*text) : 0);
        if (!m_cost.make_room_in_map(m_folders) || !m_cost.afford(held)) {
            over = true;
            return nullptr;
        }
        auto& stored = m_folders.emplace(folder.native(), std::move(text)).first->second;
        return stored ? &*stored : nullptr;
    }

    IndexCost& m_cost;
    std::filesystem::path m_base;
    std::unordered_map<std::string, std::optional<std::string>> m_folders;
};

} // namespace

ResolvedInputs::ResolvedInputs(const LineIndex& index, const std::filesystem::path& base,
                               std::size_t budget, const ShutdownCheck& stop) {
    if (resolve_hook())
        resolve_hook()(base);
    bool over_budget = false;
    IndexCost cost(budget, over_budget);
    std::error_code error;
    std::filesystem::path canonical_base = std::filesystem::canonical(base, error);
    std::optional<CanonicalPaths> paths;
    if (!error)
        paths.emplace(cost, canonical_base);
    resolve(
        index,
        [&](std::string_view name, bool& over) -> std::optional<std::string> {
            if (!paths)
                return std::nullopt;
            std::filesystem::path path{std::string(name)};
            return paths->relative_of(path.is_absolute() ? path : base / path, over);
        },
        cost, stop);
    finish(cost, over_budget);
}

ResolvedInputs::ResolvedInputs(const LineIndex& index, const Folder& base_folder,
                               const std::filesystem::path& base, std::size_t budget,
                               const ShutdownCheck& stop) {
    if (resolve_hook())
        resolve_hook()(base);
    bool over_budget = false;
    IndexCost cost(budget, over_budget);
    HeldInputNames names(base_folder, base, cost);
    resolve(
        index, [&](std::string_view name, bool& over) { return names.relative_of(name, over); },
        cost, stop);
    finish(cost, over_budget);
}

void ResolvedInputs::finish(IndexCost& cost, bool over_budget) {
    m_counted = cost.counted();
    if (over_budget)
        m_end = ResolveEnd::OverBudget;
    if (m_end != ResolveEnd::Done) {
        // Cut short: nothing of it is kept.
        std::vector<std::string>().swap(m_texts);
        std::vector<const std::string*>().swap(m_files);
    }
}

std::size_t ResolvedInputs::cost() const {
    std::size_t held = held_bytes(m_files) + held_bytes(m_texts);
    for (const std::string& text : m_texts)
        held += held_bytes(text);
    return held;
}

void ResolvedInputs::resolve(const LineIndex& index, const NameResolver& resolver, IndexCost& cost,
                             const ShutdownCheck& stop) {
    if (!cost.afford(index.inputs.size() * sizeof(const std::string*)))
        return;
    m_files.assign(index.inputs.size(), nullptr);
    // Each declaration's own verdict first (texts stored once, pointers taken afterwards).
    if (!cost.afford(index.inputs.size() * sizeof(std::int32_t)))
        return;
    std::vector<std::int32_t> own(index.inputs.size(), -1);
    for (std::size_t i = 0; i < index.inputs.size(); ++i) {
        if (stop.raised()) {
            m_end = ResolveEnd::Stopped;
            return;
        }
        bool over = false;
        auto text = resolver(index.name(index.inputs[i]), over);
        if (over)
            return;
        if (!text)
            continue;
        if (!cost.make_room(m_texts) || !cost.afford(held_bytes(*text)))
            return;
        own[i] = static_cast<std::int32_t>(m_texts.size());
        m_texts.push_back(std::move(*text));
    }
    for (std::size_t i = 0; i < index.inputs.size(); ++i) {
        if (own[i] >= 0)
            m_files[i] = &m_texts[static_cast<std::size_t>(own[i])];
        else if (index.inputs[i].previous >= 0)
            m_files[i] = m_files[static_cast<std::size_t>(index.inputs[i].previous)];
    }
}

} // namespace synctex

} // namespace quillora

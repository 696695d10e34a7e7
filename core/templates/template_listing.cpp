/*
 * Builds the template gallery: walks the library folder, resolves each candidate by hash, sorts
 * the outcome and turns it into JSON. A template that fails to resolve becomes an issue beside the
 * good ones, while a failed walk or a shutdown fails the whole list.
 */
#include "core/templates/template_listing.hpp"

#include "platform/fs/folder.hpp"
#include "platform/fs/os_error.hpp"
#include "platform/text/lossy_utf8.hpp"
#include "platform/text/unicode_text.hpp"

#include <algorithm>
#include <cerrno>

namespace quillora {

namespace {

// The values are matched by position, so their order must follow TemplateSummary's; two swapped
// strings would still compile. The folder keys are dropped with the rest of `resolved`.
TemplateSummary summary_of(ResolvedTemplate&& resolved) {
    return {std::move(resolved.id),       std::move(resolved.name), std::move(resolved.description),
            std::move(resolved.category), std::move(resolved.tags), std::move(resolved.main_file),
            std::move(resolved.revision)};
}

// Lowers each name once instead of at every comparison. "beta" and "Alpha" compare as "beta" and
// "alpha", so "Alpha" comes first; names equal after lowering fall back to the id.
void sort_list(TemplateList& list) {
    std::vector<std::pair<std::string, TemplateSummary>> keyed;
    for (auto& summary : list.templates)
        keyed.emplace_back(unicode_lower(summary.name), std::move(summary));
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& left, const auto& right) {
        if (left.first != right.first)
            return left.first < right.first;
        return left.second.id < right.second.id;
    });
    // The summaries left here were moved from, so they go before the sorted ones are put back.
    list.templates.clear();
    for (auto& [key, summary] : keyed)
        list.templates.push_back(std::move(summary));
    std::stable_sort(
        list.issues.begin(), list.issues.end(),
        [](const auto& left, const auto& right) { return left.folder < right.folder; });
}

} // namespace

Result<TemplateList> list_private_templates(const Backend& backend) {
    TemplateList list;
    list.root = template_library_root(backend);
    auto reader = Folder::open(list.root);
    if (!reader) {
        // A missing library (or home) is an empty gallery, not a failure.
        if (reader.error() == os_error_text(ENOENT))
            return list;
        return failure(reader.error());
    }
    auto stop = backend.shutdown_check();
    for (;;) {
        TRY(stop.status());
        auto entry = TRY(reader->next());
        if (!entry)
            break;
        auto name = lossy_utf8(entry->name_view());
        if (name.starts_with("."))
            continue;
        // Links pass on purpose: resolve_template refuses them, so they show up as issues, while
        // stray files are passed over silently.
        if (entry->type != EntryType::Folder && entry->type != EntryType::Link)
            continue;
        auto resolved = resolve_template(backend, "private:" + name, TemplateContent::Hash);
        // A template whose reading the shutdown cut short is no issue of the template.
        TRY(stop.status());
        if (resolved)
            list.templates.push_back(summary_of(std::move(*resolved)));
        else
            list.issues.push_back({name, resolved.error()});
    }
    sort_list(list);
    return list;
}

OrderedJson template_list_json(const TemplateList& list) {
    // Starting from an explicit array makes an empty list come out as [] rather than null.
    OrderedJson templates = OrderedJson::array();
    for (const auto& summary : list.templates) {
        OrderedJson item;
        item["id"] = summary.id;
        item["name"] = summary.name;
        item["description"] = summary.description;
        item["category"] = summary.category;
        item["tags"] = summary.tags;
        item["mainFile"] = summary.main_file;
        item["revision"] = summary.revision;
        templates.push_back(std::move(item));
    }
    OrderedJson issues = OrderedJson::array();
    for (const auto& issue : list.issues) {
        OrderedJson item;
        item["folder"] = issue.folder;
        item["message"] = issue.message;
        issues.push_back(std::move(item));
    }
    OrderedJson json;
    json["root"] = list.root.string();
    json["templates"] = std::move(templates);
    json["issues"] = std::move(issues);
    return json;
}

} // namespace quillora

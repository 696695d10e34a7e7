#pragma once

#include "core/templates/template_library.hpp"
#include "platform/json/json_store.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace quillora {

// A template of the gallery: the first seven fields of a ResolvedTemplate.
struct TemplateSummary {
    std::string id;
    std::string name;
    std::string description;
    std::string category;
    std::vector<std::string> tags;
    std::string main_file;
    std::string revision;
};

// A folder of the library that is not a valid template, and why.
struct TemplateIssue {
    std::string folder;
    std::string message;
};

struct TemplateList {
    std::filesystem::path root;
    std::vector<TemplateSummary> templates; // by lower-cased name, then id
    std::vector<TemplateIssue> issues;      // by folder name's bytes
};

// Resolves every folder and link of the library root (names beginning with "." and plain files
// are passed over); a missing root is an empty list. Fails with the system's text when the root
// cannot be listed for another reason, and with "Backend is shutting down" once the shutdown has
// begun (asked between templates and between the files of one). Only reads; blocking; any
// thread.
[[nodiscard]] Result<TemplateList> list_private_templates(const Backend& backend);

// {root, templates: [{id, name, description, category, tags, mainFile, revision}],
//  issues: [{folder, message}]}, keys in this order.
OrderedJson template_list_json(const TemplateList& list);

} // namespace quillora

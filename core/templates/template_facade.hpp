#pragma once

#include "core/backend/lifecycle.hpp"
#include "core/templates/template_listing.hpp"
#include "core/templates/template_preview.hpp"
#include "core/templates/template_project.hpp"

#include <string_view>

namespace quillora {

// The templates as the shell's commands reach them. Each method opens an operation (refused with
// "Backend is shutting down" once shutdown has begun) or takes the caller's, closes it whatever
// the outcome and returns the routine's result unchanged. All block: run them on the pool.

[[nodiscard]] Result<TemplateList> backend_template_list(const Backend& backend);

[[nodiscard]] Result<TemplateProject> backend_template_create_project(const Backend& backend,
                                                                      std::string_view id,
                                                                      std::string_view revision,
                                                                      std::string_view destination);

// Runs the preview inside the operation `guard` the command opened, and ends it afterwards.
// The PDF comes with the charge of its memory, kept until the answer is written.
[[nodiscard]] Result<PdfAnswer> backend_template_preview(OperationGuard guard, std::string_view id,
                                                         std::string_view revision, bool retry);

} // namespace quillora

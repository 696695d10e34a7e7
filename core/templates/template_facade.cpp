/*
 * Runs the template routines inside a backend operation. In the first two methods the operation is
 * never read after it is opened: holding it in a local keeps it open until the routine's result is
 * built.
 */
#include "core/templates/template_facade.hpp"

namespace quillora {

Result<TemplateList> backend_template_list(const Backend& backend) {
    auto operation = TRY(begin_operation(backend));
    return list_private_templates(backend);
}

Result<TemplateProject> backend_template_create_project(const Backend& backend, std::string_view id,
                                                        std::string_view revision,
                                                        std::string_view destination) {
    auto operation = TRY(begin_operation(backend));
    return create_project_from_template(backend, id, revision, destination);
}

Result<PdfAnswer> backend_template_preview(OperationGuard guard, std::string_view id,
                                           std::string_view revision, bool retry) {
    // A local ends the operation on return, whereas a parameter may live until the caller's full
    // expression ends.
    auto operation = std::move(guard);
    return build_template_preview(operation.backend(), id, revision, retry);
}

} // namespace quillora

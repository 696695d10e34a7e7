#include "core/services/project_service.hpp"

#include "core/backend/lifecycle.hpp"
#include "core/environment/project_venv.hpp"
#include "core/latex/latex_facade.hpp"
#include "core/projects/project_paths.hpp"
#include "core/projects/project_preview.hpp"
#include "core/projects/registry.hpp"
#include "core/proposals/proposal_operations.hpp"
#include "core/review/pending_review.hpp"
#include "core/review/project_lock.hpp"
#include "core/services/history_routing.hpp"
#include "core/services/proposal_build.hpp"
#include "core/services/service_args.hpp"
#include "core/services/synctex_operations.hpp"
#include "core/visual/visual_operations.hpp"
#include "platform/json/byte_array.hpp"
#include "platform/runtime/thread_pool.hpp"
#include "platform/text/lossy_utf8.hpp"

#include <filesystem>

namespace quillora {

namespace {

template <class BasicJson> ServiceReply reply_of(const BasicJson& value) {
    return ServiceReply{value.dump()};
}

// A PDF's bytes as the reply, their text made as it is written.
ServiceReply pdf_reply(PdfAnswer pdf) {
    ServiceReply reply;
    reply.pieces.emplace_back(std::move(pdf.bytes));
    if (pdf.charge)
        reply.pieces.emplace_back(std::move(pdf.charge));
    return reply;
}

// Runs blocking work as a task of its own and waits for it; a task that dies gives its text.
template <class Work> auto blocking_task(Work work) -> std::invoke_result_t<Work&> {
    auto joined = spawn(std::move(work)).join();
    if (!joined)
        return failure(joined.error());
    return std::move(*joined);
}

template <class BasicJson> Result<ServiceReply> as_reply(Result<BasicJson> value) {
    if (!value)
        return failure(std::move(value.error()));
    return reply_of(*value);
}

// Rows 6 and 7: the project opened once, its `mainFile` checked through that opening (never by
// the project's path again: a link at any level is refused by name), and the root text.
struct MainDocument {
    OpenProject open;
    std::string root_text;
    std::string main_file;
};

Result<MainDocument> main_document(const Backend& backend, const std::string& project_id,
                                   const Json& args) {
    Project project = TRY(find_project(backend, project_id));
    std::string main_file = TRY(require_string_arg(args, "mainFile"));
    // The path's text is judged first, as the path rules order it, whatever the folder holds.
    TRY(check_walked_project_path(project.root, main_file));
    OpenProject open = TRY(open_project(backend, project.id));
    TRY(resolve_project_path(open.handle, open.project.root, main_file));
    std::string root_text = lossy_path_text(open.project.root);
    return MainDocument{std::move(open), std::move(root_text), std::move(main_file)};
}

Result<HistoryReply> run_history(const Backend& backend, const Project& project,
                                 const std::string& operation, const Json& args) {
    if (operation == "history_restore" || operation == "history_snapshot")
        TRY(check_project_unlocked(backend, project.id));
    return blocking_task(
        [&] { return run_history_reply(backend, project.id, project.root, operation, args); });
}

// A history reply as the service's; what "history_diff" and "history_file_at" read becomes its
// answer here, with the project operation lock let go (and the read gate `gate` once its memory
// is counted).
Result<ServiceReply> history_service_reply(const Backend& backend, HistoryReply reply,
                                           std::optional<AsyncMutex<>::Guard> gate) {
    if (!reply.read)
        return reply_of(reply.value);
    ServiceReply answer;
    answer.pieces = TRY(blocking_task(
        [&] { return build_history_answer(backend, std::move(*reply.read), std::move(gate)); }));
    return answer;
}

// Rows 8 to 14 but the history's, under the project operation lock and after the project lookup.
Result<ServiceReply> run_locked(const Backend& backend, const Project& project,
                                const std::string& operation, const Json& args) {
    if (operation == "synctex_edit")
        return as_reply(run_synctex_edit(backend, project, args));
    if (operation == "synctex_view")
        return as_reply(run_synctex_view(backend, project, args));
    if (operation == "setup_project_venv") {
        TRY(check_project_unlocked(backend, project.id));
        return as_reply(blocking_task([&]() -> Result<OrderedJson> {
            OpenProject open = TRY(open_project(backend, project.id));
            VenvInfo info = TRY(setup_project_venv(backend, open.handle, open.project.root));
            return info.to_json();
        }));
    }
    if (operation == "project_venv_status") {
        auto open = open_project(backend, project.id);
        // A project folder that is gone holds no environment: its status is absent, as for any
        // environment that cannot be looked at. A link there, or a folder that cannot be
        // opened, is answered as the other commands answer it.
        std::error_code error;
        if (!open && std::filesystem::symlink_status(project.root, error).type() ==
                         std::filesystem::file_type::not_found)
            return reply_of(OrderedJson(nullptr));
        if (!open)
            return failure(open.error());
        return reply_of(project_venv_status(open->handle, open->project.root));
    }
    if (operation == "review_refresh")
        return as_reply(blocking_task([&] { return refresh_review(backend, project.id); }));
    return failure("Unsupported project service");
}

} // namespace

Result<ServiceReply> run_project_service(const Backend& backend, const std::string& project_id,
                                         const std::string& operation, const Json& args) {
    if (operation == "proposal_compile") {
        ServiceReply reply;
        reply.pieces = TRY(run_proposal_build(backend, project_id, args));
        return reply;
    }
    if (operation == "project_preview")
        return as_reply(blocking_task([&] { return build_project_preview(backend, project_id); }));
    if (operation.starts_with("proposal_")) {
        auto text = TRY(blocking_task(
            [&] { return run_proposal_operation(backend, project_id, operation, args); }));
        return ServiceReply{std::move(text)};
    }
    if (operation == "optimize_pdf") {
        TRY(find_project(backend, project_id));
        auto pdf_base64 = require_string_arg(args, "pdfBase64");
        if (!pdf_base64)
            return failure("Missing PDF data");
        PdfExport exported = TRY(export_optimized_pdf(backend, *pdf_base64));
        return ServiceReply{exported.to_json_text()};
    }
    if (operation == "visual_pdf")
        return pdf_reply(TRY(run_visual_pdf(backend, project_id, args)));
    if (operation.starts_with("visual_"))
        return ServiceReply{TRY(run_visual_operation(backend, project_id, operation, args))};
    if (operation == "load_existing_pdf") {
        MainDocument document = TRY(main_document(backend, project_id, args));
        // The candidates are read through the one opening that checked `mainFile`.
        auto folder = TRY(document.open.handle.current_folder());
        auto pdf = TRY(load_existing_pdf(backend, folder, document.root_text, document.main_file));
        return pdf ? pdf_reply(std::move(*pdf)) : ServiceReply{"null"};
    }
    if (operation == "compile_latex") {
        MainDocument document = TRY(main_document(backend, project_id, args));
        // The mirror, TeX's folder and the PDF read all go through the one opening that checked
        // `mainFile`.
        return pdf_reply(TRY(
            compile_latex(backend, document.open.handle, document.root_text, document.main_file)));
    }

    // A read's gate comes before the project operation lock, and outlasts it.
    std::optional<AsyncMutex<>::Guard> gate;
    if (history_operation_reads(operation))
        gate.emplace(history_read_gate().lock());
    HistoryReply history;
    {
        auto locked = backend->agent.project_operation_lock.lock();
        Project project = TRY(find_project(backend, project_id));
        if (!operation.starts_with("history_"))
            return run_locked(backend, project, operation, args);
        history = TRY(run_history(backend, project, operation, args));
    }
    // A large answer is made after the lock is let go: it keeps no other step waiting.
    return history_service_reply(backend, std::move(history), std::move(gate));
}

Result<ServiceReply> backend_project_service(const Backend& backend, std::string project_id,
                                             std::string operation, Json args) {
    OperationGuard guard = TRY(begin_project_operation(backend, project_id));
    auto task = spawn([guard = std::move(guard), backend, project_id = std::move(project_id),
                       operation = std::move(operation), args = std::move(args)]() mutable {
        // The operation closes when the dispatcher is done, also when it throws.
        OperationGuard held = std::move(guard);
        return run_project_service(backend, project_id, operation, args);
    });
    auto joined = task.join();
    if (!joined)
        return failure("Project service task failed: " + joined.error());
    return std::move(*joined);
}

} // namespace quillora

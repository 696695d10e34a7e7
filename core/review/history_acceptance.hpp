#pragma once

#include "core/backend/backend.hpp"
#include "core/backend/counted_read.hpp"
#include "core/backend/state_store.hpp"
#include "core/review/review.hpp"
#include "core/review/review_coding.hpp"
#include "platform/result.hpp"
#include "platform/runtime/memory_account.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillora {

// "history-accept-<projectId>.json" in the data folder. The id must parse as a UUID (the UUID
// parser's message otherwise; nothing is built from it).
[[nodiscard]] Result<std::filesystem::path> accept_intent_path(const Backend& backend,
                                                               const std::string& project_id);

// Writes the project's intent (replacing an older one). `held` is the caller's guard of the data
// folder's lock.
[[nodiscard]] Status write_accept_intent(const Backend& backend, const DataFolderGuard& held,
                                         const std::string& project_id,
                                         const AcceptanceIntent& intent);

// The project's intent; none when its file's metadata cannot be read. Fails with the system's
// text or the reader's message; the file stays.
[[nodiscard]] Result<std::optional<AcceptanceIntent>>
read_accept_intent(const Backend& backend, const std::string& project_id);

// The project's intent with the text of its file, as read_accept_intent reads it.
struct IntentFile {
    std::string text;
    AcceptanceIntent intent;
    // The room the text and the intent hold in the process's memory account while this lives.
    MemoryAccount::Charge charge;
};
// Its room is counted at once (the reader may hold the projects lock), or waited for with
// RoomWait::Wait, which only a reader that holds no lock may ask for.
[[nodiscard]] Result<std::optional<IntentFile>>
read_accept_intent_file(const Backend& backend, const std::string& project_id,
                        RoomWait wait = RoomWait::AtOnce);

// Deletes the project's intent file when it still holds `seen`, the text read from it earlier;
// compared and deleted under the data folder's lock, so that a newer intent another instance
// wrote meanwhile stays for its own finish. The file is compared a piece at a time, never held
// beside `seen`. A file already gone succeeds. Fails with the system's text. The caller holds
// neither lock of the data folder.
[[nodiscard]] Status remove_accept_intent_if_unchanged(const Backend& backend,
                                                       const std::string& project_id,
                                                       std::string_view seen);

// Records the accepted paths of `review` as one history operation (id: the review revision with
// the paths as extra texts). Takes the project's history lock.
[[nodiscard]] Status record_accepted_review(const Backend& backend, const std::string& project_id,
                                            const Review& review,
                                            const std::vector<std::string>& paths);

// Whether the project's history holds the acceptance of these paths, pending or completed.
bool history_holds_acceptance(const Backend& backend, const std::string& project_id,
                              const Review& review, const std::vector<std::string>& paths);
// The same for the acceptance's operation id (review_revision of the review with its paths).
bool history_holds_operation(const Backend& backend, const std::string& project_id,
                             const std::string& operation_id);

// Records the project's intent file in the history, announces the outcome with
// "project-history", and deletes the file once the history holds it (recorded, or pending) and
// the file still holds the intent that was recorded (remove_accept_intent_if_unchanged). Takes the
// data folder's lock for the deletion only.
[[nodiscard]] Status finish_accept_intent(const Backend& backend, const std::string& project_id);

// Finishes the project's intent when it is implicit; an explicit one is left alone.
[[nodiscard]] Status complete_accept_intents(const Backend& backend, const std::string& project_id);

// At the start of an agent turn: hands an earlier review chain of the stored review to an
// implicit intent, detaches the chain from the file and finishes the intent (in the background
// under the project operation lock, or at once on a thread without the runtime). When the intent
// cannot be written, the warning is announced and the chain stays attached, so that those changes
// are not lost. Takes the projects lock.
[[nodiscard]] Status settle_previous_review(const Backend& backend, const std::string& project_id);

// Path to the content a file takes (none: no file), as the history's patches hold it.
using FilePatch = std::map<std::string, std::optional<Bytes>>;

// What the history's first version takes in place of the files on disk while a review is
// pending (prepare_history_repository_from_disk): the files of `review` (of its earlier chain when
// it has one) as they were before it, none where it added a file. Empty without a review (null).
FilePatch review_base_contents(const Review* review);

// review_base_contents of the project's stored review (none: empty). `held` is the caller's guard
// of the projects lock. Fails as the review's load fails.
[[nodiscard]] Result<FilePatch> stored_review_base_contents(const Backend& backend,
                                                            const ProjectsGuard& held,
                                                            const std::string& project_id);

// The project's files as the history last recorded them (or a plain scan of the folder `root`
// when the history cannot read them), every file read whole, with review_base_contents of
// `review` (null: none) in place.
[[nodiscard]] Result<FileMap> history_baseline_for_review(const std::filesystem::path& root,
                                                          const Review* review);

} // namespace quillora

#pragma once

#include "core/backend/backend.hpp"

namespace quillora {

enum class ApplicationRecovery { AtStartUp, OnRequest };

// Finishes every proposal application that was interrupted (its "application.json" still
// present) when the document repository and the project's files allow it, never rolling one back;
// otherwise records why in the proposal's `error` and as the project's history warning. At
// start-up it also ends the turns left running as interrupted (taking the projects lock for
// that); on request it takes no lock, so the caller may hold the projects lock. Absorbs every
// failure.
void recover_interrupted_application(const Backend& backend, ApplicationRecovery when);

} // namespace quillora

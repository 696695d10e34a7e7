#pragma once

#include "core/backend/backend.hpp"

namespace quillora {

enum class ApplicationRecovery { AtStartUp, OnRequest };

// Resumes or rolls back every proposal application that was interrupted (its "application.json"
// still present). Absorbs every failure.
void recover_interrupted_application(const Backend& backend, ApplicationRecovery when);

} // namespace quillora

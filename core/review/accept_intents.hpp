#pragma once

#include "core/backend/backend.hpp"

#include <string>

namespace quillora {

// Run once while the backend is built: finishes every acceptance intent file left in the data
// folder, then brings the turn review of every stored review up to date. Absorbs every failure.
void scan_accept_intents(const Backend& backend);

} // namespace quillora

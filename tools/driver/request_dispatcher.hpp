#pragma once

#include "tools/driver/driver_state.hpp"
#include "tools/driver/headless_app.hpp"
#include "tools/driver/output_writer.hpp"
#include "tools/driver/request_budget.hpp"

#include <memory>

namespace quillora {

// Dispatches the read lines in order, parsing one at a time, each within what the requests in
// flight leave of `budget`. Once the shutdown began, a line is
// answered without running: "Backend is shutting down", or the unknown command's answer. Anything
// that goes wrong with a line (memory that runs out included) becomes that line's error answer,
// and the next line is taken. Runs on a thread of its own; everything it uses is its own or
// shared.
void dispatch_requests(std::shared_ptr<DriverState> state, std::shared_ptr<LineQueue> queue,
                       std::shared_ptr<OutputWriter> output, std::shared_ptr<HeadlessApp> app,
                       std::shared_ptr<HeadlessWindow> window, RequestBudget budget);

} // namespace quillora

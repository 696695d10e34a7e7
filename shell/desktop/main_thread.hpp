#pragma once

#include <functional>

namespace quillora {

// Queues `work` to run on the thread of GLib's default main context. Any thread; never waits
// and never runs `work` inline. Work still queued when the loop ends is dropped unrun.
void post_to_main(std::move_only_function<void()> work);

} // namespace quillora

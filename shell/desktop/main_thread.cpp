/*
 * Moves each callable to the heap and hands it to a GLib idle source, which runs it once and then
 * deletes it.
 */
#include "shell/desktop/main_thread.hpp"

#include <glib.h>

namespace quillora {

namespace {

using Work = std::move_only_function<void()>;

gboolean run_work(gpointer data) {
    (*static_cast<Work*>(data))();
    return G_SOURCE_REMOVE;
}

void drop_work(gpointer data) {
    delete static_cast<Work*>(data);
}

} // namespace

void post_to_main(std::move_only_function<void()> work) {
    // The destroy callback also frees work that never ran.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_work, new Work(std::move(work)), drop_work);
}

} // namespace quillora

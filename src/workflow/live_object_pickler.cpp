/*
 * Holds one process-wide function pointer, null until installed; the release store pairs with the
 * acquire load across threads.
 */
#include "workflow/live_object_pickler.h"

#include <atomic>

namespace travik::workflow {

namespace {
std::atomic<LiveObjectPickler> g_pickler{nullptr};
}  // namespace

void install_live_object_pickler(LiveObjectPickler pickler) { g_pickler.store(pickler, std::memory_order_release); }

LiveObjectPickler live_object_pickler() { return g_pickler.load(std::memory_order_acquire); }

}  // namespace travik::workflow

#include "links/counted_slot.h"

#include <new>

namespace olun {

namespace {

// In the library's own storage, not the heap: unloading the library takes
// it along, and no destructor runs for it.
alignas(SlotCloseWait) unsigned char g_slotCloseWaitStorage[sizeof(SlotCloseWait)];
SlotCloseWait* const g_slotCloseWait = new (g_slotCloseWaitStorage) SlotCloseWait;

}  // namespace

SlotCloseWait& TheSlotCloseWait() { return *g_slotCloseWait; }

}  // namespace olun

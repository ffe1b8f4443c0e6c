#include "hub/pending_status.h"

namespace olun {

StatusMap::StatusMap()
{
    for (size_t rank = 0; rank < kStatusRows; ++rank) entries_[rank].name = StatusRowOfNameRank(rank).name;
}

void StatusMap::Set(const StatusCodeRow& row, const Olun_WChar* value)
{
    const size_t rank = StatusNameRank(row);
    entries_[rank].value.assign(value);  // as it was if this throws
    held_ |= uint32_t{1} << rank;
}

void StatusMap::clear()
{
    for (Entry& entry : entries_) {
        if (entry.value.capacity() > kKeptUnits) WText().swap(entry.value);
    }
    held_ = 0;
}

bool PendingStatus::Add(const Olun_WChar* name, const Olun_WChar* value)
{
    const StatusCodeRow* row = FindStatusRow(name);
    if (row == nullptr) return false;
    std::lock_guard<std::mutex> lock(statusLock);
    pendingStatus.Set(*row, value);
    return true;
}

}  // namespace olun

#include "process_probe.h"

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <algorithm>
#include <type_traits>

namespace olun::testing {

static_assert(std::is_same_v<DWORD, unsigned long>, "ThreadIds() hands out DWORDs");

std::vector<unsigned long> ThreadIds()
{
    std::vector<unsigned long> ids;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return ids;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ids.push_back(entry.th32ThreadID);
    }
    CloseHandle(snapshot);
    std::sort(ids.begin(), ids.end());
    return ids;
}

int ThreadCount() { return static_cast<int>(ThreadIds().size()); }

}  // namespace olun::testing

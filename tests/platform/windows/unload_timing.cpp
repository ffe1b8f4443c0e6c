// How long LoadLibrary and FreeLibrary of Olun_PC_SDK.dll take, in three
// situations: no worker (none runs before something is posted), a worker
// that has just delivered a log line, and a worker held inside a callback
// (FreeLibrary does not wait for it). Each round waits for the worker's end,
// and with it the library's, before the next. Prints one line per
// situation; asserts nothing about the times.
//
//   olun_unload_timing [ROUNDS]
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Olun_PC_SDK.h"

namespace {

HANDLE g_delivered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
HANDLE g_release = CreateEventW(nullptr, FALSE, FALSE, nullptr);
HANDLE g_worker = nullptr;  // the thread of the line's callback
bool g_hold = false;

void OLUN_CALL OnLine(const Olun_WChar*)
{
    if (g_worker == nullptr) g_worker = OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId());
    SetEvent(g_delivered);
    if (g_hold) WaitForSingleObject(g_release, INFINITE);
}

double Now()
{
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER count;
    QueryPerformanceCounter(&count);
    return static_cast<double>(count.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

enum class Situation { kIdle, kDelivered, kHeld };

// `*goneMs`: from FreeLibrary to the end of the worker, which gives back the
// library's last reference as it ends (with no worker, the same as
// `*freeMs`); for a held callback the time it was held counts too.
bool Round(const std::wstring& path, Situation situation, double* loadMs, double* freeMs, double* goneMs)
{
    const double start = Now();
    HMODULE library = LoadLibraryW(path.c_str());
    *loadMs = Now() - start;
    if (library == nullptr) return false;
    if (situation != Situation::kIdle) {
        using SetCallbacks = void(OLUN_CALL*)(StatusCallback, void*, LogCallback);
        using NoArgs = int32_t(OLUN_CALL*)();
        auto set = reinterpret_cast<SetCallbacks>(
            reinterpret_cast<void (*)()>(GetProcAddress(library, "Olun_SetCallbackFunction")));
        // Without a session the command is refused with a log line.
        auto command = reinterpret_cast<NoArgs>(
            reinterpret_cast<void (*)()>(GetProcAddress(library, "Olun_EnablePassthrough")));
        g_hold = situation == Situation::kHeld;
        set(nullptr, nullptr, &OnLine);
        command();
        if (WaitForSingleObject(g_delivered, 20000) != WAIT_OBJECT_0) return false;
        // Let the worker finish the rest of the batch unless it is held.
        if (situation == Situation::kDelivered) set(nullptr, nullptr, nullptr);
    }
    const double before = Now();
    FreeLibrary(library);
    *freeMs = *goneMs = Now() - before;
    if (g_worker == nullptr) return true;
    if (situation == Situation::kHeld) SetEvent(g_release);
    const bool ended = WaitForSingleObject(g_worker, 20000) == WAIT_OBJECT_0;
    *goneMs = Now() - before;
    CloseHandle(g_worker);
    g_worker = nullptr;
    return ended;
}

void Report(const char* name, std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    printf("%-28s rounds %3zu  min %8.3f ms  median %8.3f ms  max %8.3f ms\n", name, values.size(), values.front(),
           values[values.size() / 2], values.back());
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 20;
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self, length);
    path = path.substr(0, path.find_last_of(L"\\/") + 1) + L"Olun_PC_SDK.dll";

    struct Case {
        const char* load;
        const char* free;
        const char* gone;
        Situation situation;
    } cases[] = {
        {"LoadLibrary", "FreeLibrary, no worker", nullptr, Situation::kIdle},
        {nullptr, "FreeLibrary, after a line", "  and the worker's end", Situation::kDelivered},
        {nullptr, "FreeLibrary, callback held", nullptr, Situation::kHeld},
    };
    for (const Case& c : cases) {
        std::vector<double> loads;
        std::vector<double> frees;
        std::vector<double> gones;
        for (int i = 0; i < rounds; ++i) {
            double load = 0;
            double freed = 0;
            double gone = 0;
            if (!Round(path, c.situation, &load, &freed, &gone)) {
                fprintf(stderr, "round failed: %lu\n", GetLastError());
                return 1;
            }
            loads.push_back(load);
            frees.push_back(freed);
            gones.push_back(gone);
        }
        if (c.load != nullptr) Report(c.load, loads);
        Report(c.free, frees);
        if (c.gone != nullptr) Report(c.gone, gones);
    }
    return 0;
}

// How long LoadLibrary and FreeLibrary of Olun_PC_SDK.dll take, in three
// situations: a worker that never ran, a worker that has just delivered a
// log line, and a worker stuck in a callback (which FreeLibrary ends by
// force after its grace time). Prints one line per situation; asserts
// nothing about the times.
//
//   olun_unload_timing [ROUNDS]
#ifndef WIN32_LEAN_AND_MEAN
#  define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Olun_PC_SDK.h"

namespace {

HANDLE g_delivered = CreateEventW(nullptr, FALSE, FALSE, nullptr);
HANDLE g_release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
bool g_hold = false;

void OLUN_CALL OnLine(const Olun_WChar*)
{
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

enum class Situation { kIdle, kDelivered, kStuck };

bool Round(const std::wstring& path, Situation situation, double* loadMs, double* freeMs)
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
        g_hold = situation == Situation::kStuck;
        set(nullptr, nullptr, &OnLine);
        command();
        if (WaitForSingleObject(g_delivered, 20000) != WAIT_OBJECT_0) return false;
        // Let the worker finish the rest of the batch unless it is held.
        if (situation == Situation::kDelivered) set(nullptr, nullptr, nullptr);
    }
    const double before = Now();
    FreeLibrary(library);
    *freeMs = Now() - before;
    return true;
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
        Situation situation;
        int rounds;
    } cases[] = {
        {"LoadLibrary", "FreeLibrary, worker idle", Situation::kIdle, rounds},
        {nullptr, "FreeLibrary, after a line", Situation::kDelivered, rounds},
        {nullptr, "FreeLibrary, worker stuck", Situation::kStuck, 2},
    };
    for (const Case& c : cases) {
        std::vector<double> loads;
        std::vector<double> frees;
        for (int i = 0; i < c.rounds; ++i) {
            double load = 0;
            double freed = 0;
            if (!Round(path, c.situation, &load, &freed)) {
                fprintf(stderr, "round failed: %lu\n", GetLastError());
                return 1;
            }
            loads.push_back(load);
            frees.push_back(freed);
        }
        if (c.load != nullptr) Report(c.load, loads);
        Report(c.free, frees);
    }
    // The stuck workers were ended by force; their callbacks never return.
    SetEvent(g_release);
    return 0;
}

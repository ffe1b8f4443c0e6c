/* An application built the Visual C++ way (clang-cl, MSVC ABI, no C runtime
 * at all) that links Olun_PC_SDK through an import library made from the
 * .def file and calls it. Compiled once as C and once as C++ (/TP). Exit
 * code 0 when every check holds, else the number of the first that failed.
 *
 * With OLUN_CONSUMER_SESSION defined it also opens a session against a
 * running emulator and waits for its greeting, the status HMD Ready (2003);
 * that build needs CreateEventW, SetEvent and WaitForSingleObject besides
 * ExitProcess from kernel32. OLUN_EXPECTED_SDK_VERSION (default "1.0.1") is
 * the version Olun_SDKVersion must give. */
#include "Olun_PC_SDK.h"

#ifndef OLUN_EXPECTED_SDK_VERSION
#  define OLUN_EXPECTED_SDK_VERSION "1.0.1"
#endif
/* OLUN_TEXT pastes its argument: a macro argument needs one more step. */
#define OLUN_CONSUMER_TEXT(s) OLUN_TEXT(s)

#ifdef __cplusplus
extern "C" {
#endif
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
#ifdef OLUN_CONSUMER_SESSION
__declspec(dllimport) void* __stdcall CreateEventW(void* attributes, int manualReset, int initialState,
                                                   const wchar_t* name);
__declspec(dllimport) int __stdcall SetEvent(void* event);
__declspec(dllimport) unsigned long __stdcall WaitForSingleObject(void* handle, unsigned long milliseconds);
#endif
#ifdef __cplusplus
}
#endif

static volatile int g_statusSeen;
#ifdef OLUN_CONSUMER_SESSION
static void* g_hmdReady;
#endif

static int SameText(const Olun_WChar* a, const Olun_WChar* b);

static void OLUN_CALL OnStatus(const Olun_WChar* code, const Olun_WChar* value)
{
    (void)value;
    g_statusSeen = 1;
#ifdef OLUN_CONSUMER_SESSION
    if (SameText(code, OLUN_TEXT("2003"))) SetEvent(g_hmdReady);
#else
    (void)code;
#endif
}

static void OLUN_CALL OnLog(const Olun_WChar* line) { (void)line; }

static int SameText(const Olun_WChar* a, const Olun_WChar* b)
{
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

static unsigned int Check(void)
{
    int32_t value = 7;
    StatusCallback status = &OnStatus;
    LogCallback log = &OnLog;
    if (sizeof(Olun_WChar) != 2) return 1;
    if (Olun_Version() != 20240829) return 2;
    if (!SameText(Olun_SDKVersion(), OLUN_CONSUMER_TEXT(OLUN_EXPECTED_SDK_VERSION))) return 3;
    if (Olun_GetStatusValueInt(OLUN_TEXT("2005"), &value) != 0 || value != 7) return 4;
    if (Olun_GetStatusValueInt(0, 0) != 0) return 5;
    Olun_SetCallbackFunction(status, 0, log);
    Olun_SetCallbackFunction(0, 0, 0);
    if (Olun_QuorSetParameters(OLUN_DEVICE_HMD, 0) != 0) return 6;
#ifdef OLUN_CONSUMER_SESSION
    g_hmdReady = CreateEventW(0, 1, 0, 0);
    if (g_hmdReady == 0) return 7;
    Olun_SetCallbackFunction(status, 0, log);
    if (Olun_Init() != 0) return 8;
    if (WaitForSingleObject(g_hmdReady, 30000) != 0) return 9;
    if (Olun_EnablePassthrough() != 1) return 10;
    if (Olun_Release() != 0) return 11;
#endif
    return 0;
}

#ifdef __cplusplus
extern "C"
#endif
    void __cdecl OlunConsumerEntry(void)
{
    /* The SDK's worker thread keeps a process alive past a return from
     * here: end it explicitly, as a C runtime's exit would. */
    ExitProcess(Check());
}

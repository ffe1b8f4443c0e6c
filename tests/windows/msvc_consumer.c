/* An application built the Visual C++ way (clang-cl, MSVC ABI, no C runtime
 * at all) that links Olun_PC_SDK through an import library made from the
 * .def file and calls it. Compiled once as C and once as C++ (/TP). Exit
 * code 0 when every check holds, else the number of the first that failed. */
#include "Olun_PC_SDK.h"

#ifdef __cplusplus
extern "C" {
#endif
__declspec(dllimport) void __stdcall ExitProcess(unsigned int code);
#ifdef __cplusplus
}
#endif

static volatile int g_statusSeen;

static void OLUN_CALL OnStatus(const Olun_WChar* code, const Olun_WChar* value)
{
    (void)code;
    (void)value;
    g_statusSeen = 1;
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
    if (!SameText(Olun_SDKVersion(), OLUN_TEXT("1.0.1"))) return 3;
    if (Olun_GetStatusValueInt(OLUN_TEXT("2005"), &value) != 0 || value != 7) return 4;
    if (Olun_GetStatusValueInt(0, 0) != 0) return 5;
    Olun_SetCallbackFunction(status, 0, log);
    Olun_SetCallbackFunction(0, 0, 0);
    if (Olun_QuorSetParameters(OLUN_DEVICE_HMD, 0) != 0) return 6;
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

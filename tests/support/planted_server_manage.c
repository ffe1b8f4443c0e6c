/* A server-management library planted where the SDK must never look for it,
 * in the working directory: loading it sets OLUN_PLANTED_LOADED in the
 * process's environment, which the tests read. Its factory gives none. */
#if defined(_WIN32)
#  include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) SetEnvironmentVariableW(L"OLUN_PLANTED_LOADED", L"1");
    return TRUE;
}

__declspec(dllexport) void* CreateStatusViewer(void) { return 0; }
#else
#  include <stdlib.h>

__attribute__((constructor)) static void Planted(void) { setenv("OLUN_PLANTED_LOADED", "1", 1); }

__attribute__((visibility("default"))) void* CreateStatusViewer(void) { return 0; }
#endif

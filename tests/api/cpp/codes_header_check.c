/* Compiled as C and as C++ in every language version that the public
 * headers support: the names of Olun_PC_SDK_codes.h as an application uses
 * them, the text macros only where OLUN_TEXT exists. */
#include "Olun_PC_SDK_codes.h"

/* A negative array size stops the compiler when a name has another value. */
typedef char olun_fps_is_2005[OLUN_STATUS_FPS_NUMBER == 2005 ? 1 : -1];
typedef char olun_fps_is_numeric[OLUN_STATUS_IS_NUMERIC(OLUN_STATUS_FPS_NUMBER) ? 1 : -1];
typedef char olun_name_is_not_numeric[OLUN_STATUS_IS_NUMERIC(OLUN_STATUS_HMD_NAME_NUMBER) ? -1 : 1];
typedef char olun_fps_is_from_viewer[OLUN_STATUS_IS_FROM_VIEWER(OLUN_STATUS_FPS_NUMBER) ? 1 : -1];
typedef char olun_battery_is_from_pipe[OLUN_STATUS_IS_FROM_VIEWER(OLUN_STATUS_BATTERY_NUMBER) ? -1 : 1];
typedef char olun_init_results[OLUN_INIT_OK == 0 && OLUN_INIT_PIPE_LINK_FAILED == -2 ? 1 : -1];
typedef char olun_version_number[OLUN_VERSION == 20240829 ? 1 : -1];

struct OlunCodeRow {
    int number;
    const char* server_name;
    int numeric;
};

#define OLUN_CHECK_ROW(NAME, Name, number, server_name, numeric) {number, server_name, numeric},
static const struct OlunCodeRow kRows[] = {OLUN_STATUS_LIST(OLUN_CHECK_ROW)};
#undef OLUN_CHECK_ROW

#define OLUN_CHECK_DEVICE(NAME, Name, value) typedef char olun_device_##Name[OLUN_DEVICE_##NAME == value ? 1 : -1];
OLUN_DEVICE_LIST(OLUN_CHECK_DEVICE)
#undef OLUN_CHECK_DEVICE

int OlunCodesHeaderCheck(void);
int OlunCodesHeaderCheck(void)
{
    int32_t fps = 0;
    int found = 0;
#ifdef OLUN_TEXT
    const Olun_WChar* lines[4];
    lines[0] = OLUN_LINE_CONNECT_READY;
    lines[1] = OLUN_LINE_NOT_CONNECT;
    lines[2] = OLUN_LINE_RELEASE_START;
    lines[3] = OLUN_LINE_RELEASE_END;
    found = Olun_GetStatusValueInt(OLUN_STATUS_FPS, &fps) == OLUN_VALUE_FOUND;
    found += Olun_SDKVersion()[0] == OLUN_SDK_VERSION[0] && lines[0][0] == '[';
#endif
    found += OLUN_SDK_VERSION_UTF8[0] == '1';
    return found + fps + (int)(sizeof kRows / sizeof kRows[0]) + kRows[0].numeric + (kRows[0].server_name[0] == 'S');
}

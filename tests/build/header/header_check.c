/* Compiled as C and as C++ in every language version that the public header
 * supports: everything an application touches in it. */
#include "Olun_PC_SDK.h"

/* The texts are 16-bit code units in every language (a negative array size
 * stops the compiler otherwise). */
typedef char olun_wchar_is_16_bits[sizeof(Olun_WChar) == 2 ? 1 : -1];

static void OLUN_CALL OnStatus(const Olun_WChar* code, const Olun_WChar* value)
{
    (void)code;
    (void)value;
}

static void OLUN_CALL OnLog(const Olun_WChar* line) { (void)line; }

int OlunHeaderCheck(void);
int OlunHeaderCheck(void)
{
    StatusCallback status = OnStatus;
    LogCallback log = OnLog;
    int32_t fps = 0;
    int sent;
    Olun_SetCallbackFunction(status, 0, log);
#ifdef OLUN_TEXT
    sent = Olun_QuorGetParameters(OLUN_DEVICE_HMD, OLUN_TEXT("brightness"));
    sent += Olun_GetStatusValueInt(OLUN_TEXT("2005"), &fps);
#else
    {
        static const Olun_WChar code[] = {'2', '0', '0', '5', 0};
        sent = Olun_GetStatusValueInt(code, &fps);
    }
#endif
    return sent + Olun_Version() + (Olun_SDKVersion()[0] == '1');
}

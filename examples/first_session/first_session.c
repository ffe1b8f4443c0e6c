/* A first session with the Olun PC SDK, in C: is there a server?
 *
 *   olun-first-session-c [SECONDS]
 *
 * Olun_Init's 0 says only that the pipe client started; with no server every
 * command still returns 1. So the program registers its log callback first
 * and takes the pipe link as up once the link's own "Connect Ready" line has
 * come, and the status viewer as up once its first status entry has come. It
 * waits up to SECONDS (default 5, at most 3600) for both, asks the HMD for
 * its parameters, waits for the answer, and releases. Exit status: 0 when the
 * server answered, 1 when the pipe client did not start, 3 when no server
 * answered, 2 for a command line it cannot run (the same rules and messages
 * as its C++ twin, first_session.cpp).
 *
 * The callbacks run on the SDK's worker thread: they copy what they need
 * under a lock and signal the main thread, which waits on a condition (POSIX
 * threads; on Windows the system's own lock and condition variable). */
#ifndef _WIN32
#  define _POSIX_C_SOURCE 200809L /* clock_gettime also under -std=c11 */
#endif
#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifdef _WIN32
#  define WIN32_LEAN_AND_MEAN
#  include <windows.h>
#else
#  include <errno.h>
#  include <pthread.h>
#  include <time.h>
#endif

#include "Olun_PC_SDK.h"

#ifdef _WIN32
static SRWLOCK lock = SRWLOCK_INIT;
static CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
static void Lock(void) { AcquireSRWLockExclusive(&lock); }
static void Unlock(void) { ReleaseSRWLockExclusive(&lock); }
static void Signal(void) { WakeAllConditionVariable(&changed); }
typedef ULONGLONG Deadline; /* GetTickCount64() */
static Deadline In(double seconds) { return GetTickCount64() + (seconds > 0 ? (ULONGLONG)(seconds * 1000.0) : 0); }
/* One wait under the lock; 0 once the deadline has passed. */
static int WaitUntil(const Deadline* deadline)
{
    const ULONGLONG now = GetTickCount64();
    if (now >= *deadline) return 0;
    SleepConditionVariableSRW(&changed, &lock, (DWORD)(*deadline - now), 0);
    return 1;
}
#else
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
static void Lock(void) { pthread_mutex_lock(&lock); }
static void Unlock(void) { pthread_mutex_unlock(&lock); }
static void Signal(void) { pthread_cond_broadcast(&changed); }
typedef struct timespec Deadline;
static Deadline In(double seconds)
{
    struct timespec at;
    clock_gettime(CLOCK_REALTIME, &at);
    at.tv_sec += (time_t)seconds;
    at.tv_nsec += (long)((seconds - (double)(time_t)seconds) * 1e9);
    if (at.tv_nsec >= 1000000000L) {
        at.tv_sec += 1;
        at.tv_nsec -= 1000000000L;
    }
    return at;
}
/* One wait under the lock; 0 once the deadline has passed. */
static int WaitUntil(const Deadline* deadline)
{
    return pthread_cond_timedwait(&changed, &lock, deadline) != ETIMEDOUT;
}
#endif

static int pipeUp = 0;           /* between "Connect Ready" and "Not Connect" */
static int viewerUp = 0;         /* a status entry came from the status viewer */
static char hmdAnswer[512] = ""; /* status 3011, as UTF-8 */
static int hmdAnswered = 0;

/* Writes a UTF-16 text as UTF-8; a lone surrogate becomes U+FFFD. */
static void ToUtf8(const Olun_WChar* text, char* out, size_t size)
{
    size_t n = 0;
    for (; *text != 0; ++text) {
        uint32_t c = (uint16_t)*text;
        if (c >= 0xD800 && c <= 0xDBFF && (uint16_t)text[1] >= 0xDC00 && (uint16_t)text[1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + ((uint16_t) * ++text - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        const int length = c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
        if (n + (size_t)length >= size) break;
        if (length == 1) {
            out[n++] = (char)c;
        } else {
            static const unsigned char lead[] = {0, 0, 0xC0, 0xE0, 0xF0};
            for (int i = length - 1; i > 0; --i)
                out[n + (size_t)i] = (char)(0x80 | ((c >> (6 * (length - 1 - i))) & 0x3F));
            out[n] = (char)(lead[length] | (c >> (6 * (length - 1))));
            n += (size_t)length;
        }
    }
    out[n] = 0;
}

static int Equal(const Olun_WChar* a, const Olun_WChar* b)
{
    while (*a != 0 && *a == *b) ++a, ++b;
    return *a == *b;
}

static void OLUN_CALL OnStatus(const Olun_WChar* code, const Olun_WChar* value)
{
    Lock();
    /* Battery (2102) and the parameter answers (30xx) come through the pipe
     * link; every other code comes from the status viewer. */
    if (code[0] == '2' && !Equal(code, OLUN_TEXT("2102"))) viewerUp = 1;
    if (Equal(code, OLUN_TEXT("3011"))) {
        ToUtf8(value, hmdAnswer, sizeof hmdAnswer);
        hmdAnswered = 1;
    }
    Signal();
    Unlock();
}

static void OLUN_CALL OnLog(const Olun_WChar* line)
{
    /* Some lines end in a line feed, some do not. */
    char text[4096];
    ToUtf8(line, text, sizeof text);
    const size_t length = strlen(text);
    printf("log: %s%s", text, length > 0 && text[length - 1] == '\n' ? "" : "\n");
    fflush(stdout);

    Lock();
    if (Equal(line, OLUN_TEXT("[TambPipeClient] Connect Ready \n"))) pipeUp = 1;
    if (Equal(line, OLUN_TEXT("[TambPipeClient] Not Connect \n"))) pipeUp = 0;
    Signal();
    Unlock();
}

static int ServerUp(void) { return pipeUp && viewerUp; }
static int HmdAnswered(void) { return hmdAnswered; }

/* Waits on the condition until `ready` holds or `deadline` passes; gives
 * what `ready` says then. */
static int WaitFor(int (*ready)(void), const Deadline* deadline)
{
    Lock();
    int result = ready();
    while (!result && WaitUntil(deadline)) result = ready();
    result = ready();
    Unlock();
    return result;
}

static const char usage[] =
    "Usage: olun-first-session-c [SECONDS]\n"
    "\n"
    "Opens a session with the streaming server through the Olun PC SDK and says whether a\n"
    "server answers: it waits up to SECONDS (default 5, at most 3600) for the pipe link's\n"
    "\"Connect Ready\" line and a first status entry, asks the HMD for its parameters, and\n"
    "releases. Exit status: 0 when the server answered, 1 when the pipe client did not\n"
    "start, 3 when no server answered, 2 for a bad command line.\n";

#define LONGEST_WAIT 3600

/* Says on standard error why the command line cannot run; gives 2. */
static int Refuse(const char* what, const char* text, const char* after)
{
    fprintf(stderr, "olun-first-session-c: %s%s%s (see --help)\n", what, text, after);
    return 2;
}

/* 0 (run), 2 (refused, said why) or -1 (--help printed: leave with 0). */
static int ParseOptions(int argc, char** argv, double* seconds)
{
    const char* given = NULL;
    int options = 1; /* until "--" */
    /* --help wins wherever it is. */
    for (int i = 1; i < argc && strcmp(argv[i], "--") != 0; ++i) {
        if (strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0) {
            fputs(usage, stdout);
            return -1;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (options && strcmp(arg, "--") == 0) {
            options = 0;
            continue;
        }
        /* "-1" is a number (refused below), "-x" an option. */
        if (options && arg[0] == '-' && arg[1] != 0 && !isdigit((unsigned char)arg[1]))
            return Refuse("unknown option ", arg, "");
        if (given != NULL) return Refuse("unexpected argument ", arg, ": one SECONDS at most");
        given = arg;
    }
    if (given == NULL) return 0;
    char* end = NULL;
    *seconds = strtod(given, &end);
    if (*given == 0 || *end != 0) return Refuse("SECONDS must be a number, as 5 or 0.5, not \"", given, "\"");
    /* Written so that NaN is refused too. */
    if (!(*seconds > 0 && *seconds <= LONGEST_WAIT))
        return Refuse("SECONDS must be more than 0 and at most 3600, not ", given, "");
    return 0;
}

int main(int argc, char** argv)
{
    double seconds = 5.0;
    const int parsed = ParseOptions(argc, argv, &seconds);
    if (parsed != 0) return parsed < 0 ? 0 : parsed;

    /* First, so that the pipe link's lines are seen. */
    Olun_SetCallbackFunction(OnStatus, NULL, OnLog);
    const int32_t init = Olun_Init(); /* returns after a fixed 1000 ms pause */
    if (init != 0) {
        printf("Olun_Init() = %d: the pipe client did not start (the log line above says why)\n", (int)init);
        Olun_Release();
        return 1;
    }
    printf("Olun_Init() = 0: the pipe client started; waiting up to %g s for the server\n", seconds);

    Deadline deadline = In(seconds);
    if (!WaitFor(ServerUp, &deadline)) {
        Lock();
        printf("no answer: pipe link %s, status viewer %s\n", pipeUp ? "connected" : "without \"Connect Ready\"",
               viewerUp ? "answering" : "without a status entry");
        Unlock();
        printf("is the server (olun-emulator) running, with the same OLUN_EMU_DIR as this program?\n");
        Olun_Release();
        return 3;
    }
    printf("the pipe link is connected and the status viewer answers\n");

    /* The answer comes later, as status 3011. */
    Olun_QuorGetParameters(OLUN_DEVICE_HMD, OLUN_TEXT(""));
    deadline = In(seconds);
    if (WaitFor(HmdAnswered, &deadline)) {
        Lock();
        printf("HMD parameters: %s\n", hmdAnswer[0] != 0 ? hmdAnswer : "(nothing stored yet)");
        Unlock();
    } else {
        printf("no answer to the HMD parameter request\n");
    }
    int32_t fps = 0;
    if (Olun_GetStatusValueInt(OLUN_TEXT("2005"), &fps)) printf("frame rate: %d\n", (int)fps);

    /* Olun_Release forgets the callbacks: a line posted just before it may
     * never be delivered. The answer above was waited for; so is anything
     * else this program wants to see before it releases. */
    Olun_Release();
    return 0;
}

/* The SDK from C: versions, callbacks, a command refused with a log line
 * that arrives on the SDK's worker thread. */
#include <pthread.h>
#include <stdio.h>
#include <time.h>

#include "Olun_PC_SDK.h"

#ifndef OLUN_EXPECTED_SDK_VERSION
#  define OLUN_EXPECTED_SDK_VERSION "1.0.1"
#endif

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t arrived = PTHREAD_COND_INITIALIZER;
/* Guarded by lock. The wait in main tests this count, not the signal alone, so a line that arrives
   before main starts waiting is not missed. */
static int lines = 0;

static void OLUN_CALL OnStatus(const Olun_WChar* code, const Olun_WChar* value)
{
    (void)code;
    (void)value;
}

static void OLUN_CALL OnLog(const Olun_WChar* line)
{
    (void)line;
    pthread_mutex_lock(&lock);
    ++lines;
    pthread_cond_signal(&arrived);
    pthread_mutex_unlock(&lock);
}

static int IsVersion(const Olun_WChar* version, const char* expected)
{
    /* Stops at the first difference or at the end of either text, so neither is read past its
       terminator. With "1.0.1" expected, "1.0.10" stops at its last 0 and is refused. */
    while (*expected != 0 && *version == (Olun_WChar)*expected) {
        ++version;
        ++expected;
    }
    return *version == 0 && *expected == 0;
}

int main(void)
{
    if (Olun_Version() != 20240829 || !IsVersion(Olun_SDKVersion(), OLUN_EXPECTED_SDK_VERSION)) {
        fprintf(stderr, "olun_consumer_c: unexpected versions\n");
        return 1;
    }
    Olun_SetCallbackFunction(OnStatus, NULL, OnLog);
    /* An unknown device type: 0 and a log line, no session needed. */
    if (Olun_QuorSetParameters(7, OLUN_TEXT("a=1")) != 0) {
        fprintf(stderr, "olun_consumer_c: device type 7 was accepted\n");
        return 1;
    }
    struct timespec deadline;
    /* pthread_cond_timedwait takes an absolute time, by default on this clock. Being fixed before
       the loop, it keeps spurious wakeups from extending the 10 seconds. */
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 10;
    pthread_mutex_lock(&lock);
    int timedOut = 0;
    while (lines == 0 && !timedOut) timedOut = pthread_cond_timedwait(&arrived, &lock, &deadline) != 0;
    pthread_mutex_unlock(&lock);
    /* The count decides, not timedOut: a line that arrives just as the wait expires still passes. */
    if (lines == 0) {
        fprintf(stderr, "olun_consumer_c: no log line arrived\n");
        return 1;
    }
    Olun_Release();
    puts("olun_consumer_c: ok");
    return 0;
}

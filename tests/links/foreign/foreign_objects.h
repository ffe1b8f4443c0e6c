/* Stand-ins for the vendor's two libraries written in C, as a foreign
 * compiler sees the objects: each object is a pointer to a table of function
 * pointers laid out as Visual C++ x64 lays out the vendor's class, and each
 * calls its host back through the host's table by slot index. They have no
 * transport: they record every call they get as a line of text, and the
 * test pushes notifications to the host through the control exports below.
 *
 * Every call, the SDK's and the test's, comes on the test's thread. */
#ifndef OLUN_TESTS_FOREIGN_OBJECTS_H
#define OLUN_TESTS_FOREIGN_OBJECTS_H

#include <stdint.h>

#if defined(_WIN32)
#  define FOREIGN_EXPORT __declspec(dllexport)
#else
#  define FOREIGN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The status-viewer library (the server-management library's file name).
 * ForeignViewerEvents: every call the viewers got, one line each, oldest
 * first. The pushes call the live viewer's host and return 1, or return 0
 * when no live viewer has a host. */
typedef const char* (*ForeignViewerEventsFn)(void);
typedef int (*ForeignViewerPushStatusFn)(const uint16_t* name, const uint16_t* value);
/* Calls the host's three further notifications, which it must ignore. */
typedef int (*ForeignViewerPushNotificationsFn)(void);

/* The pipe-client library (the pipe-variable client library's file name).
 * The pushes call the live, started client's host and return 1, or return 0
 * when there is none. ForeignPipePushVariable keeps `value` under `name`,
 * for GetVariable, before it tells the host. ForeignPipePushLog calls OnLog
 * with a format and arguments in a va_list, then the fourth notification. */
typedef const char* (*ForeignPipeEventsFn)(void);
typedef int (*ForeignPipePushConnectionFn)(int32_t state);
typedef int (*ForeignPipePushVariableFn)(const uint16_t* name, int32_t typeCode, const uint16_t* value);
typedef int (*ForeignPipePushLogFn)(void);

/* A hook both libraries call inside every operation the SDK calls, with the
 * operation's name ("SendCommandBool", "DoInit", "Stop", "DeletingDestructor"
 * ...), on the thread inside the operation: before the operation returns and
 * before it changes what the pushes reach, so that a hook may report through
 * the pushes as a vendor's object would from inside its own call. Null
 * removes it. */
typedef void (*ForeignHookFn)(const char* operation);
typedef void (*ForeignSetHookFn)(ForeignHookFn hook);

#ifdef __cplusplus
}
#endif

/* What the two libraries share. */
#ifdef FOREIGN_OBJECTS_IMPLEMENTATION
#  include <stdarg.h>
#  include <stdio.h>
#  include <string.h>

/* A host's table as vendor code sees it: an array of function pointers. */
typedef void (*ForeignAnyFn)(void);
#  define FOREIGN_HOST_SLOT(host, index) ((*(ForeignAnyFn const* const*)(host))[index])

static ForeignHookFn g_hook;
static void CallHook(const char* operation)
{
    if (g_hook != NULL) g_hook(operation);
}

static char g_events[32768];
static size_t g_eventsLength;
static int g_eventsFull;

/* Appends one line. Once the record is full it ends in a line "full", so
 * that a test sees that lines are missing. */
static void RecordEvent(const char* format, ...)
{
    char line[1024];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    const size_t n = strlen(line);
    if (g_eventsFull) return;
    if (g_eventsLength + n + 2 > sizeof g_events - 6) {
        memcpy(g_events + g_eventsLength, "full\n", 6);
        g_eventsFull = 1;
        return;
    }
    memcpy(g_events + g_eventsLength, line, n);
    g_eventsLength += n;
    g_events[g_eventsLength++] = '\n';
    g_events[g_eventsLength] = 0;
}

/* A readable copy of an ASCII wide text, "<null>" for none. */
static const char* Narrow(const uint16_t* text, char* out, size_t capacity)
{
    if (text == NULL) return "<null>";
    size_t i = 0;
    for (; text[i] != 0 && i + 1 < capacity; ++i) out[i] = text[i] < 0x80 ? (char)text[i] : '?';
    out[i] = 0;
    return out;
}
#endif

#endif

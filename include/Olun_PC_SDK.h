/** @file
 * Olun PC SDK: the application side of the link to the VR streaming server
 * that runs on this machine (a head-mounted display and two controllers).
 *
 * Threading model
 * ---------------
 * The library's worker thread is the only thread that ever calls the
 * application's callbacks; no export calls a callback itself. Status entries
 * and log lines are queued by whatever thread produced them and are
 * delivered later, in order, on the worker. The worker runs from Olun_Init to
 * Olun_Release, and outside a session only while something is queued: one
 * thread at a time delivers, but outside a session it may be a new thread
 * for each burst. It has a stack of at least 1 MiB and, on POSIX, the signal
 * mask of the application's thread that started it. A callback must not
 * throw, longjmp out, or end the thread.
 *
 * No lock of the library is held while a callback runs, nor while the
 * library calls the vendor's libraries. From inside a callback an
 * application may call every export, with the result it has anywhere:
 * Olun_Init there spends its 1000 ms pause on the worker (nothing is
 * delivered meanwhile); Olun_Release there forgets the callbacks, so the
 * entries and lines still queued are dropped. Keep callbacks short: the
 * worker delivers one thing at a time.
 *
 * Queues are bounded: one pending status entry per name, which takes the
 * newest value; at most 16 MiB of queued log lines, past which lines are
 * dropped and a line "[Olun_PC_SDK] <count> log lines dropped: the log queue
 * was full" says how many.
 *
 * Texts
 * -----
 * Every text is a null-terminated string of 16-bit code units (UTF-16):
 * Olun_WChar is wchar_t on Windows and char16_t elsewhere (uint_least16_t
 * in C, the type C11 names char16_t). A text handed to a callback is valid
 * only until the callback returns; copy it to keep it. Texts handed to an
 * export are read during the call and not kept.
 *
 * Language versions
 * -----------------
 * C99 or later, or C++11 or later (C++98 too on Windows). OLUN_TEXT, which
 * writes a text literal, needs C11 or C++11 outside Windows: C99 has no
 * 16-bit literals.
 *
 * Lifetime
 * --------
 * Register the callbacks, call Olun_Init, use the commands, call Olun_Release,
 * and only then unload the library. Unloading does not end a running session:
 * while one is open the library keeps itself loaded, so an unload without
 * Olun_Release leaves it, session and all, in the process until a later load
 * of the same file calls Olun_Release. The worker holds the library while
 * it runs, so an unload never waits for a callback: the callback in progress
 * runs to its end (it may call every export), what is still queued is
 * delivered or dropped, and the library leaves memory as the worker ends. A
 * callback may unload the library itself (after Olun_Release, to end the
 * session too). Only a callback that never returns is stopped by force, at
 * process exit, after 1000 ms.
 */
#ifndef OLUN_PC_SDK_H
#define OLUN_PC_SDK_H

#include <stdint.h>

#if defined(_WIN32)
#  include <stddef.h> /* wchar_t in C */
/** The calling convention of the exports and of the callbacks: __stdcall on
 * Windows (which x64 compilers treat as their one convention), none
 * elsewhere. Declare callbacks with it. */
#  define OLUN_CALL __stdcall
#  if defined(OLUN_BUILDING_SDK) && defined(OLUN_STATIC)
#    error "OLUN_BUILDING_SDK and OLUN_STATIC must not both be defined"
#  elif defined(OLUN_BUILDING_SDK)
#    define OLUN_API __declspec(dllexport)
#  elif defined(OLUN_STATIC)
#    define OLUN_API
#  else
#    define OLUN_API __declspec(dllimport)
#  endif
/** A UTF-16 code unit: wchar_t on Windows, char16_t in C++ and
 * uint_least16_t in C elsewhere. */
typedef wchar_t Olun_WChar;
/** Builds an Olun_WChar literal: OLUN_TEXT("1.0.1"). */
#  define OLUN_TEXT(s) L##s
#else
#  define OLUN_CALL
#  if defined(OLUN_BUILDING_SDK) || !defined(OLUN_STATIC)
#    define OLUN_API __attribute__((visibility("default")))
#  else
#    define OLUN_API
#  endif
#  if defined(__cplusplus)
#    if __cplusplus < 201103L
#      error "Olun_PC_SDK.h needs C++11 or later (char16_t)"
#    endif
typedef char16_t Olun_WChar;
#    define OLUN_TEXT(s) u##s
#  else
typedef uint_least16_t Olun_WChar;
#    if defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#      define OLUN_TEXT(s) u##s
#    endif
#  endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Status callback: `code` is a four-digit status code text ("2005" for the
 * frame rate), `value` the server's value text, unchanged. Both are valid
 * only during the call. Called on the library's worker thread only. */
typedef void(OLUN_CALL* StatusCallback)(const Olun_WChar* code, const Olun_WChar* value);

/** Log callback: one log line of the library, valid only during the call.
 * Some lines end in a line feed, some do not. Worker thread only. */
typedef void(OLUN_CALL* LogCallback)(const Olun_WChar* line);

/** Device types of Olun_QuorSetParameters and Olun_QuorGetParameters. */
enum { OLUN_DEVICE_HMD = 0, OLUN_DEVICE_RIGHT_CONTROLLER = 1, OLUN_DEVICE_LEFT_CONTROLLER = 2 };

/** Returns 20240829. Any thread, any time. */
OLUN_API int32_t OLUN_CALL Olun_Version(void);

/** Returns the constant text "1.0.1", owned by the library and valid while it
 * stays loaded; do not free or change it. Any thread, any time. */
OLUN_API const Olun_WChar* OLUN_CALL Olun_SDKVersion(void);

/** Opens a session: connects the status viewer and starts the pipe link.
 * Returns 0 when the pipe link started and -2 when it did not; returns only
 * after a fixed pause of 1000 ms. One thread at a time with Olun_Release
 * (a callback counts as the worker thread); commands on other threads
 * meanwhile are safe.
 * The library stays loaded until Olun_Release, whatever unloads it. */
OLUN_API int32_t OLUN_CALL Olun_Init(void);

/** Closes the session, forgets both callbacks (register them again before the
 * next session) and forgets which commands were sent recently. Returns 0.
 * May be called in any state, twice included, and from inside a callback.
 * One thread at a time with Olun_Init. A command running on another thread
 * meanwhile is safe: Olun_Release waits for it to finish with the session's
 * links before they are torn down, or it finds none and fails as without a
 * session. */
OLUN_API int32_t OLUN_CALL Olun_Release(void);

/** Registers the callbacks; either may be NULL. The middle argument is not
 * read. A NULL status callback stops status delivery and the recording of
 * numeric values; a NULL log callback stops log lines. Any thread, any time;
 * takes effect for the next entry or line. */
OLUN_API void OLUN_CALL Olun_SetCallbackFunction(StatusCallback status, void* ignored, LogCallback log);

/** @name Commands
 * The commands. None waits for an answer. A command whose name was let
 * through less than or exactly 200 ms ago is not sent again; the anti-recoil
 * and passthrough commands then return 1, the pipe commands 0. Otherwise 1
 * means handed to the server's link and 0 not sent (a log line says why).
 * Any thread, inside callbacks too, also while Olun_Init or Olun_Release
 * runs on another thread.
 * @{ */
OLUN_API int32_t OLUN_CALL Olun_EnableAntiRecoilMode(void);  /**< Anti-recoil mode on (status viewer). */
OLUN_API int32_t OLUN_CALL Olun_DisableAntiRecoilMode(void); /**< Anti-recoil mode off (status viewer). */
OLUN_API int32_t OLUN_CALL Olun_EnablePassthrough(void);     /**< Passthrough on (status viewer). */
OLUN_API int32_t OLUN_CALL Olun_DisablePassthrough(void);    /**< Passthrough off (status viewer). */

/** Device-parameter requests for OLUN_DEVICE_HMD, _RIGHT_CONTROLLER or
 * _LEFT_CONTROLLER. `parameters` is passed on unchanged; NULL gives 0 and
 * sends nothing. The server answers later with status codes 3001-3003 (set)
 * and 3011-3013 (get). */
OLUN_API int32_t OLUN_CALL Olun_QuorSetParameters(int32_t deviceType, const Olun_WChar* parameters);
/** @copydoc Olun_QuorSetParameters */
OLUN_API int32_t OLUN_CALL Olun_QuorGetParameters(int32_t deviceType, const Olun_WChar* parameters);

/** Asks for an eye calibration (pipe). */
OLUN_API int32_t OLUN_CALL Olun_TriggerEyeCalibration(void);
/** @} */

/** Reads the last value recorded for a numeric status code: "2005" frame
 * rate, "2006" connection type, "2105" server state. Returns 1 and writes
 * *out when the code has a value; returns 0 and leaves *out untouched when it
 * has none or when `code` or `out` is NULL. Any thread, any time, inside
 * callbacks too. Values survive Olun_Release. */
OLUN_API int32_t OLUN_CALL Olun_GetStatusValueInt(const Olun_WChar* code, int32_t* out);

#ifdef __cplusplus
}
#endif

#endif /* OLUN_PC_SDK_H */

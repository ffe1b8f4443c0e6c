// The event hub: the one object through which status entries and log lines
// reach the application. Producers on any thread queue into it and return at
// once; its worker thread drains the queues and is the only thread that calls
// the application's callbacks.
#ifndef OLUN_HUB_HUB_H
#define OLUN_HUB_HUB_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <chrono>

#include "Olun_PC_SDK.h"
#include "hub/log_queue.h"
#include "platform/thread.h"
#include "vendor/TambServerManageAPI.h"

namespace olun {

struct HubState;  // the worker's, in hub.cpp

// Where the worker reads the application's current callbacks, each once per
// entry or line, at the moment of delivery. The hub only reads them; their
// owner keeps them for as long as the worker may run. One left null reads as
// no callback, so a hub built without them delivers nothing.
struct HubCallbacks {
    const std::atomic<StatusCallback>* status = nullptr;
    const std::atomic<LogCallback>* log = nullptr;
};

// The hub. Its name is the status viewer's host interface's, whose table
// (vendor/TambServerManageAPI.h) the viewer calls by slot.
class CTambStatusViewerHostA : public CTambStatusViewerHost {
public:
    // The worker starts with the first post, or with Hold, and delivers to
    // the callbacks it reads through `callbacks`. The queued log text is
    // bounded by `logLimitUnits`.
    explicit CTambStatusViewerHostA(HubCallbacks callbacks = {}, size_t logLimitUnits = BoundedLog::kMaxUnits);
    // Shutdown, then the hub gives up its share of the state, which goes
    // unless a worker given up on still holds it.
    ~CTambStatusViewerHostA();

    CTambStatusViewerHostA(const CTambStatusViewerHostA&) = delete;
    CTambStatusViewerHostA& operator=(const CTambStatusViewerHostA&) = delete;

    // Stops the worker, if one runs, once: it ends after the callback in
    // progress, if any; up to 1000 ms for that callback to return, then the
    // worker is ended by force and keeps its state. Undelivered entries are
    // discarded, and posts after it are dropped. A worker holds a reference
    // on the library while it runs, so an unload reaches this with a worker
    // running only at process exit (or inside the worker's own last unpin,
    // where there is nothing left to wait for); on the worker itself it does
    // not wait. While plat::ProcessIsExiting it does nothing.
    void Shutdown();

    // A session is open (Olun_Init): the worker starts now, on the caller's
    // thread rather than on a thread of the vendor's, and stays until
    // LetGo, idle or not.
    void Hold();
    // The session is closed (Olun_Release): the worker ends once its
    // queues are empty. On a thread other than the worker's it waits, up to
    // 1000 ms, for that end (the callback in progress included), so that
    // the application's next unload is the last and happens there and
    // then, not later on the worker's thread.
    void LetGo();

    // From the status viewer, any thread. "Battery" is not queued (it comes
    // through the pipe link instead) but still wakes the worker.
    void OnStatus(const Olun_WChar* name, const Olun_WChar* value) override;
    // From the pipe link, any thread; nothing is filtered.
    void PostStatus(const Olun_WChar* name, const Olun_WChar* value);
    // From any thread; queued for the log callback. A caller that has just
    // formatted the line passes its length, which is then not measured again.
    void PostLog(const Olun_WChar* text);
    void PostLog(const Olun_WChar* text, size_t length);

    // The last value recorded for a numeric status code; any thread.
    bool ReadStatusValue(const Olun_WChar* code, int32_t* out);

    static constexpr uint32_t kStopGraceMs = 1000;
    // How long a worker that no session holds waits for more work before it
    // ends (LetGo does not wait for it).
    static constexpr std::chrono::milliseconds kIdleLinger{50};

private:
    void QueueStatus(const Olun_WChar* name, const Olun_WChar* value);
    static void StartWorkerIfNone(HubState& state);
    static plat::Thread::End RunWorker(void* state);

    HubState* state_;  // the hub's share
};

}  // namespace olun

#endif

// The event hub: the one object through which status entries and log lines
// reach the application. Producers on any thread queue into it and return at
// once; its worker thread drains the queues and is the only thread that calls
// the application's callbacks.
#ifndef OLUN_HUB_HUB_H
#define OLUN_HUB_HUB_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "hub/dispatch.h"
#include "hub/line_queue.h"
#include "hub/wtext.h"
#include "links/TambServerManageAPI.h"
#include "platform/platform.h"

namespace olun {

// The hub's three signals: stopEvent (manual reset: once set it stays set),
// statusEvent and logEvent (auto reset: taking one clears it). Wait returns
// the first that is set, in the order stop, status, log.
class HubSignals {
public:
    enum class Taken { kStop, kStatus, kLog };

    void SetStop() { Set(stop_); }
    void SetStatus() { Set(status_); }
    void SetLog() { Set(log_); }
    Taken Wait();
    // Whether stop is set, without waiting and without taking it.
    bool StopSet() const { return stop_.load(); }

private:
    void Set(std::atomic<bool>& flag);

    std::mutex mutex_;
    std::condition_variable changed_;
    // Changed only under mutex_; atomic so that Set can see without the lock
    // that a signal is already set.
    std::atomic<bool> stop_{false};
    std::atomic<bool> status_{false};
    std::atomic<bool> log_{false};
};

using StatusMap = std::map<WText, WText, CodeUnitLess>;

// The status entries waiting for the worker, by name. statusLock is always
// the outer lock: the worker holds it for the whole drain, status callbacks
// included, and no code takes it while holding another lock.
class PendingStatus {
public:
    // Keep-first: an entry already pending keeps its value. Throws
    // std::bad_alloc when memory has run out; nothing is added then.
    void Add(const Olun_WChar* name, const Olun_WChar* value);

    // Holding statusLock, hands the entries one by one in ascending name
    // order to `dispatch(name, value)` and removes each as soon as it has
    // been dispatched; `stop()` is asked before each entry, and when it says
    // so the entries left stay pending.
    template <typename Stop, typename Dispatch>
    void Drain(Stop stop, Dispatch dispatch)
    {
        std::lock_guard<std::recursive_mutex> lock(statusLock);
        for (auto entry = pendingStatus.begin(); entry != pendingStatus.end();) {
            if (stop()) return;
            dispatch(entry->first, entry->second.c_str());
            // Removed at once, not with the rest at the end of the drain: an
            // entry posted on this thread from inside a status callback (the
            // lock is recursive) must not find a name that was already
            // dispatched still pending, or keep-first would drop it.
            entry = pendingStatus.erase(entry);
        }
    }

private:
    std::recursive_mutex statusLock;
    StatusMap pendingStatus;
};

// Where the worker reads the application's current callbacks, each once per
// entry or line, at the moment of delivery. The hub only reads them; their
// owner keeps them for as long as the worker may run. One left null reads as
// no callback, so a hub built without them delivers nothing.
struct HubCallbacks {
    const std::atomic<StatusCallback>* status = nullptr;
    const std::atomic<LogCallback>* log = nullptr;
};

// Everything the worker thread touches. It lives in a block of its own that
// the worker shares: a worker given up on at unload still finds it intact
// when it comes back from the application's callback.
struct HubState {
    HubCallbacks callbacks;
    HubSignals signals;
    PendingStatus status;
    std::recursive_mutex logLock;  // pendingLog
    LineQueue pendingLog;
    StatusValues values;
    // False when the worker could not be started: posts are then dropped
    // instead of piling up with no one to drain them.
    std::atomic<bool> workerRunning{false};
    std::atomic<bool> abandoned{false};
};

// Its table is the host's (links/TambServerManageAPI.h), which the status
// viewer calls by slot.
class CTambStatusViewerHostA : public CTambStatusViewerHost {
public:
    // Starts the worker thread, which delivers to the callbacks it reads
    // through `callbacks`.
    explicit CTambStatusViewerHostA(HubCallbacks callbacks = {});
    // Stops the worker: it ends after the callback in progress, if any; up
    // to 1000 ms for that callback to return, then the worker is ended by
    // force. Undelivered entries are discarded.
    ~CTambStatusViewerHostA();

    CTambStatusViewerHostA(const CTambStatusViewerHostA&) = delete;
    CTambStatusViewerHostA& operator=(const CTambStatusViewerHostA&) = delete;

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

    bool WorkerRunning() const { return state_->workerRunning.load(); }

    static constexpr uint32_t kStopGraceMs = 1000;

private:
    void QueueStatus(const Olun_WChar* name, const Olun_WChar* value);
    static void RunWorker(void* state);

    plat::Thread workerThread;
    std::shared_ptr<HubState> state_;
};

}  // namespace olun

#endif

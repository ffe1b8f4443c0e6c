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
using ValueMap = std::map<WText, int32_t, CodeUnitLess>;

// Everything the worker thread touches. It lives in a block of its own that
// the worker shares: a worker given up on at unload still finds it intact
// when it comes back from the application's callback.
struct HubState {
    HubSignals signals;
    std::recursive_mutex statusLock;  // pendingStatus; always the outer lock
    std::recursive_mutex logLock;     // pendingLog
    std::recursive_mutex valueLock;   // statusValues
    StatusMap pendingStatus;
    LineQueue pendingLog;
    ValueMap statusValues;
    // False when the worker could not be started: posts are then dropped
    // instead of piling up with no one to drain them.
    std::atomic<bool> workerRunning{false};
    std::atomic<bool> abandoned{false};
};

// Worker-thread side of status delivery: translates one entry into a status
// code, records numeric values, calls the status callback. statusLock held.
void DispatchStatus(HubState& state, WTextView name, const Olun_WChar* value);

// Its table is the host's (links/TambServerManageAPI.h), which the status
// viewer calls by slot.
class CTambStatusViewerHostA : public CTambStatusViewerHost {
public:
    // Starts the worker thread.
    CTambStatusViewerHostA();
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

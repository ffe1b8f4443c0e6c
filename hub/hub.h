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
#include "links/vendor/TambServerManageAPI.h"
#include "platform/assert.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace olun {

// The hub's three signals: stopEvent (manual reset: once set it stays set),
// statusEvent and logEvent (auto reset: taking one clears it). Wait returns
// the first that is set, in the order stop, status, log. One word of bits,
// set and taken with atomic steps; a producer takes the lock only to wake a
// worker that sleeps. Only the worker waits.
class HubSignals {
public:
    enum class Taken { kStop, kStatus, kLog, kIdle };

    void SetStop() { Set(kStopBit); }
    void SetStatus() { Set(kStatusBit); }
    void SetLog() { Set(kLogBit); }
    // Wakes a sleeping worker without setting anything, so that it looks at
    // `held` again.
    void Wake();
    // With `held` given: returns kIdle instead of sleeping when nothing is
    // set and `held` is false. Without it, waits until something is set.
    Taken Wait(const std::atomic<bool>* held = nullptr);
    // Whether stop or status is set, without waiting and without taking it.
    bool StopSet() const { return (bits_.load() & kStopBit) != 0; }
    bool StatusSet() const { return (bits_.load() & kStatusBit) != 0; }
    bool AnySet() const { return bits_.load() != 0; }

private:
    static constexpr uint32_t kStopBit = 1;
    static constexpr uint32_t kStatusBit = 2;
    static constexpr uint32_t kLogBit = 4;

    void Set(uint32_t bit);
    void WakeSleeper();

    std::atomic<uint32_t> bits_{0};
    std::atomic<bool> sleeping_{false};
    std::mutex mutex_;
    std::condition_variable woken_;
};

using StatusMap = std::map<WText, WText, CodeUnitLess>;

// The status entries waiting for the worker, one per name. statusLock is
// held only to add an entry or to take them all, never while the
// application or the vendor's code runs, so a producer waits at most for
// another post or for the worker's swap.
class PendingStatus {
public:
    // An entry already pending takes the new value: the application is
    // handed the server's latest word. Throws std::bad_alloc when memory has
    // run out; the entry is then as it was.
    void Add(const Olun_WChar* name, const Olun_WChar* value);

    // Moves every pending entry into `batch`, which must be empty, in one
    // hold of the lock; the worker then delivers them with no lock held.
    void TakeAll(StatusMap& batch)
    {
        OLUN_ASSERT(batch.empty());
        std::lock_guard<std::mutex> lock(statusLock);
        batch.swap(pendingStatus);
    }

private:
    std::mutex statusLock;
    StatusMap pendingStatus;
};

// The log lines waiting for the worker, with a bound on the text they hold.
// Past the bound a line is dropped and counted; once there is room again a
// line of the library's own says how many were lost, where they were lost.
// Guarded by the hub's logLock.
class BoundedLog {
public:
    // 16 MiB of queued text, each line counted with its small header.
    static constexpr size_t kMaxUnits = size_t{8} << 20;

    explicit BoundedLog(size_t maxUnits = kMaxUnits) : maxUnits_(maxUnits) {}

    // Throws std::bad_alloc when memory has run out; the line is then lost
    // uncounted and the queue is as it was.
    void Push(const Olun_WChar* text, size_t length);
    // After lines were removed: the notice of lost lines, if it is due and
    // fits now.
    void NoteDropped();

    LineQueue lines;
    size_t dropped() const { return dropped_; }

    // The notice of `dropped` lost lines, written into `out` (room for
    // kNoticeCapacity code units), without a terminator; returns its length.
    static constexpr size_t kNoticeCapacity = 80;
    static size_t WriteNotice(size_t dropped, Olun_WChar* out);

private:
    bool Fits(size_t length) const;

    const size_t maxUnits_;
    size_t dropped_ = 0;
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
// the hub and the worker share, each holding one of `owners`; the last to
// let go frees it. A worker given up on at process exit never lets go, so
// that it still finds the block intact when it comes back from the
// application's callback.
//
// The worker runs only while there is something to deliver or a session
// holds it (`held`): when it finds nothing set and nothing holds it, it
// ends, and the next post starts a new one. So no thread of the library
// outlives the session and its deliveries, and one worker at a time
// delivers, in order: a worker marks itself gone only once its queues are
// empty, and a poster starts one only when none is marked running.
struct HubState {
    explicit HubState(size_t logLimitUnits) : pendingLog(logLimitUnits) {}
    HubState(const HubState&) = delete;
    HubState& operator=(const HubState&) = delete;

    // Gives up one owner's share.
    void Release()
    {
        if (owners.fetch_sub(1) == 1) delete this;
    }

    HubCallbacks callbacks;
    HubSignals signals;
    PendingStatus status;
    std::mutex logLock;  // pendingLog
    BoundedLog pendingLog;
    StatusValues values;
    // Posts are taken until Shutdown.
    std::atomic<bool> open{true};
    // A session is open: the worker waits for work instead of ending.
    std::atomic<bool> held{false};
    // A worker is in its loop. Changed under workerLock only; posters read
    // it without the lock, after their signal is set, and a worker that
    // ends clears it before its last look at the signals: one of the two
    // sees the other.
    std::atomic<bool> workerActive{false};
    std::atomic<bool> abandoned{false};
    // The worker is inside an application's callback.
    std::atomic<bool> inCallback{false};
    // LetGo on an application's thread waits for the worker to end and to
    // hand over its reference on the library, unless the worker is in a
    // callback or about to enter one, when it declines.
    std::atomic<bool> handoffWanted{false};
    std::mutex workerLock;  // the worker's start and end, and the fields below
    std::condition_variable workerLeft;
    plat::Thread worker;
    plat::Module workerPin = nullptr;
    plat::Module handedPin = nullptr;
    bool handoffDeclined = false;
    // The worker's status batch, kept from one wake-up to the next.
    StatusMap statusBatch;
    std::atomic<int> owners{1};
};

// The hub. Its name is the status viewer's host interface's, whose table
// (links/vendor/TambServerManageAPI.h) the viewer calls by slot.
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
    // not wait. At process exit on Windows it does nothing (the system has
    // ended the worker already).
    void Shutdown();

    // A session is open (Olun_Init): the worker starts now, on the caller's
    // thread rather than on a thread of the vendor's, and stays until
    // LetGo, idle or not.
    void Hold();
    // The session is closed (Olun_Release): the worker ends once its
    // queues are empty. On a thread other than the worker's, and unless the
    // worker is inside a callback, it waits (up to 1000 ms) for that end,
    // so that the application's next unload is the last and happens there
    // and then, not later on the worker's thread.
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

private:
    void QueueStatus(const Olun_WChar* name, const Olun_WChar* value);
    static void StartWorkerIfNone(HubState& state);
    static plat::Thread::End RunWorker(void* state);

    HubState* state_;  // the hub's share
};

}  // namespace olun

#endif

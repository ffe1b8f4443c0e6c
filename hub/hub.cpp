#include "hub/hub.h"

#include "hub/dispatch.h"
#include "hub/pending_status.h"
#include "hub/signals.h"

#include <string.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

namespace olun {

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
    // LetGo on an application's thread waits (up to 1000 ms) for the worker
    // to end and to hand over its reference on the library.
    std::atomic<bool> handoffWanted{false};
    std::mutex workerLock;  // the worker's start and end, and the fields below
    std::condition_variable workerLeft;
    plat::Thread worker;
    plat::Module workerPin = nullptr;
    plat::Module handedPin = nullptr;
    // Set by the worker when it has ended, for LetGo.
    plat::Event handoffSettled;
    // The worker's status batch, kept from one wake-up to the next.
    StatusMap statusBatch;
    std::atomic<int> owners{1};
};

namespace {

// What a hub built without callbacks reads: none, for ever.
constinit const std::atomic<StatusCallback> kNoStatusCallback{nullptr};
constinit const std::atomic<LogCallback> kNoLogCallback{nullptr};

}  // namespace

CTambStatusViewerHostA::CTambStatusViewerHostA(HubCallbacks callbacks, size_t logLimitUnits)
    : state_(new HubState(logLimitUnits))
{
    // Filled in before any worker starts, and never changed after.
    state_->callbacks.status = callbacks.status != nullptr ? callbacks.status : &kNoStatusCallback;
    state_->callbacks.log = callbacks.log != nullptr ? callbacks.log : &kNoLogCallback;
}

CTambStatusViewerHostA::~CTambStatusViewerHostA()
{
    Shutdown();
    // Left to the OS at process exit (plat::ProcessIsExiting).
    if (!plat::ProcessIsExiting()) state_->Release();
}

void CTambStatusViewerHostA::Shutdown()
{
    if (plat::ProcessIsExiting()) return;  // the worker is gone, wherever it was
    HubState& state = *state_;
    state.open.store(false);
    state.signals.SetStop();
    std::unique_lock<std::mutex> lock(state.workerLock);
    // Called on the worker itself (exit() from inside a callback): it ends
    // when that callback returns, as it finds the stop signal.
    if (!state.workerActive.load() || state.worker.IsCurrent()) return;
    if (state.workerLeft.wait_for(lock, std::chrono::milliseconds(kStopGraceMs),
                                  [&state] { return !state.workerActive.load(); }))
        return;
    // Stuck in a callback: marked, so that it ends the moment it comes
    // back, and ended by force. It keeps its share of the state.
    state.abandoned.store(true);
    state.worker.ForceEnd();
}

void CTambStatusViewerHostA::Hold()
{
    state_->held.store(true);
    StartWorkerIfNone(*state_);
}

void CTambStatusViewerHostA::LetGo()
{
    HubState& state = *state_;
    state.held.store(false);
    state.signals.Wake();
    {
        std::lock_guard<std::mutex> lock(state.workerLock);
        if (!state.workerActive.load() || state.worker.IsCurrent()) return;
        state.handoffSettled.Reset();
        state.handoffWanted.store(true);
    }
    state.signals.Wake();  // a lingering worker ends at once
    state.handoffSettled.Wait(kStopGraceMs);
    std::unique_lock<std::mutex> lock(state.workerLock);
    state.handoffWanted.store(false);
    const plat::Module pin = state.handedPin;
    state.handedPin = nullptr;
    if (pin == nullptr) return;
    // The worker has left its loop and is on its way out of this library:
    // once it has ended, its reference is given back here.
    plat::Thread ended(std::move(state.worker));
    lock.unlock();
    if (ended.Join(kStopGraceMs)) plat::UnloadModule(pin);
    // A post that came meanwhile found no worker and left it to this.
    if (state.signals.AnySet()) StartWorkerIfNone(state);
}

void CTambStatusViewerHostA::StartWorkerIfNone(HubState& state)
{
    if (state.workerActive.load()) return;
    // The reference is taken before the lock: it asks the loader, which an
    // unload holds while this library's destructors take workerLock.
    const plat::Module pin = plat::PinOwnModule();
    {
        std::lock_guard<std::mutex> lock(state.workerLock);
        // While an ended worker's reference waits for LetGo, which joins
        // that thread, LetGo starts the next worker itself.
        if (!state.workerActive.load() && state.open.load() && state.handedPin == nullptr) {
            state.owners.fetch_add(1);  // the worker's share, given up when it ends
            state.workerActive.store(true);
            state.workerPin = pin;
            if (state.worker.Start(&RunWorker, &state, pin)) return;
            state.workerPin = nullptr;
            // No thread: what is queued waits for the next post to try again.
            state.workerActive.store(false);
            state.owners.fetch_sub(1);
        }
    }
    plat::UnloadModule(pin);
}

void CTambStatusViewerHostA::QueueStatus(const Olun_WChar* name, const Olun_WChar* value)
{
    HubState& state = *state_;
    if (!state.open.load(std::memory_order_relaxed)) return;
    try {
        if (!state.status.Add(name, value)) return;
    } catch (const std::bad_alloc&) {
        // Out of memory: the entry is lost, the producer goes on.
    }
    state.signals.SetStatus();
    StartWorkerIfNone(state);
}

void CTambStatusViewerHostA::OnStatus(const Olun_WChar* name, const Olun_WChar* value)
{
    if (name == nullptr || value == nullptr) return;
    if (TextEquals(name, OLUN_TEXT("Battery"))) {
        // Wakes a running worker, which finds nothing new; none is started
        // for it.
        state_->signals.SetStatus();
        return;
    }
    QueueStatus(name, value);
}

void CTambStatusViewerHostA::PostStatus(const Olun_WChar* name, const Olun_WChar* value)
{
    if (name == nullptr || value == nullptr) return;
    QueueStatus(name, value);
}

namespace {

// logLock is held for one append or one step of the worker, never across a
// callback: a few hundred nanoseconds, where sleeping on it and being woken
// cost tens of microseconds, paid by the thread that unlocks as much as by
// the sleeper. So a poster tries a few times, yielding in between (the
// holder may be another poster waiting for this CPU), before it sleeps on
// the lock.
constexpr int kPostLockTries = 3;

void LockToPost(std::mutex& lock)
{
    for (int i = 0; i < kPostLockTries; ++i) {
        if (lock.try_lock()) return;
        std::this_thread::yield();
    }
    lock.lock();
}

// The worker waits for the lock on its CPU for a moment instead: a poster
// holds it for one append, and a yield would hand this CPU to a poster that
// shares it, letting the queue run past its bound while the worker waits.
constexpr int kDrainLockSpins = 64;

void LockToDrain(std::unique_lock<std::mutex>& lock)
{
    for (int i = 0; i < kDrainLockSpins; ++i) {
        if (lock.try_lock()) return;
        plat::SpinPause();
    }
    lock.lock();
}

}  // namespace

void CTambStatusViewerHostA::PostLog(const Olun_WChar* text)
{
    if (text == nullptr) return;
    PostLog(text, TextLength(text));
}

void CTambStatusViewerHostA::PostLog(const Olun_WChar* text, size_t length)
{
    HubState& state = *state_;
    if (text == nullptr || !state.open.load(std::memory_order_relaxed)) return;
    try {
        LockToPost(state.logLock);
        std::lock_guard<std::mutex> lock(state.logLock, std::adopt_lock);
        state.pendingLog.Push(text, length);
    } catch (const std::bad_alloc&) {
        return;
    }
    state.signals.SetLog();
    StartWorkerIfNone(state);
}

bool CTambStatusViewerHostA::ReadStatusValue(const Olun_WChar* code, int32_t* out)
{
    return state_->values.Read(WTextView(code), out);
}

namespace {

void EndIfAbandoned(const HubState& state)
{
    if (state.abandoned.load()) plat::EndAbandonedThread();
}

// The one place where the worker calls the application, for status entries
// and log lines alike.
template <typename Callback, typename... Texts>
void Deliver(HubState& state, Callback callback, Texts... texts)
{
    callback(texts...);
    EndIfAbandoned(state);
}

// The pending entries are taken in one swap and delivered with no lock held,
// in name order, each value recorded before its callback; later posts wait
// for the wake-up their own signal causes.
//
// Both drains look at the stop signal between two callbacks, so that an
// unload waits for the callback in progress only, not for a backlog that
// could outlast the grace time.
void DrainStatus(HubState& state)
{
    StatusMap& batch = state.statusBatch;
    state.status.TakeAll(batch);
    for (const auto& [name, value] : batch) {
        if (state.signals.StopSet()) break;
        // Read once per entry: the callback that was tested is the one that
        // is called. Without one the entry is dropped, its value unrecorded.
        const StatusCallback callback = state.callbacks.status->load();
        if (callback == nullptr) continue;
        if (const Olun_WChar* code = TranslateStatus(state.values, name, value.c_str()))
            Deliver(state, callback, code, value.c_str());
    }
    batch.clear();
}

// In posting order: the front block's lines are delivered where they are
// queued, with no lock held (producers never write a queued line again), and
// then removed. Between two blocks the worker goes back to its signals when
// status is waiting, so that an entry waits for one block at most. The
// callback is read afresh for every line; with none, the line is dropped.
void DrainLog(HubState& state)
{
    std::unique_lock<std::mutex> lock(state.logLock, std::defer_lock);
    LockToDrain(lock);
    LineQueue& queue = state.pendingLog.lines;
    while (!queue.Empty()) {
        if (state.signals.StopSet()) return;
        const LineQueue::Lines lines = queue.FrontBlock();
        lock.unlock();
        for (size_t at = 0; at < lines.units;) {
            if (at != 0 && state.signals.StopSet()) return;
            const WTextView line = LineQueue::NextLine(lines, &at);
            const LogCallback callback = state.callbacks.log->load();
            if (callback != nullptr) Deliver(state, callback, line.data());
        }
        LockToDrain(lock);
        queue.PopFront(lines.units);
        try {
            state.pendingLog.NoteDropped();
        } catch (const std::bad_alloc&) {
        }
        if (!queue.Empty() && state.signals.StatusSet()) {
            state.signals.SetLog();  // the rest after the entries
            return;
        }
    }
}

}  // namespace

namespace {

// Nothing set and nothing holding the worker: it marks itself gone, unless
// a post or a Hold came in meanwhile. The mark comes first and the look at
// the signals second, the reverse of a poster's order (signal, then the
// mark), so that a post is seen either here or by its poster, which then
// starts a new worker. A LetGo waiting for this end is handed the worker's
// reference on the library.
bool EndIfIdle(HubState& state, plat::Thread::End* end)
{
    std::lock_guard<std::mutex> lock(state.workerLock);
    state.workerActive.store(false);
    if (state.signals.AnySet() || state.held.load()) {
        state.workerActive.store(true);
        return false;
    }
    *end = plat::Thread::kGiveBack;
    if (state.handoffWanted.load() && state.workerPin != nullptr) {
        state.handedPin = state.workerPin;
        *end = plat::Thread::kHandOver;
    }
    state.workerPin = nullptr;
    state.workerLeft.notify_all();
    state.handoffSettled.Set();
    return true;
}

// Stopped by Shutdown, which only an unload with a worker running calls:
// process exit, where the reference is kept rather than given back while
// the process's exit runs this library's destructors.
void Leave(HubState& state)
{
    std::lock_guard<std::mutex> lock(state.workerLock);
    state.workerActive.store(false);
    state.workerPin = nullptr;
    state.workerLeft.notify_all();
    state.handoffSettled.Set();
}

}  // namespace

// Ends when stopped or idle; plat::Thread then gives back the worker's
// reference on the library from the OS's own code, unless it was handed
// over or is kept.
plat::Thread::End CTambStatusViewerHostA::RunWorker(void* raw)
{
    HubState* const state = static_cast<HubState*>(raw);
    const HubSignals::Idle idle{&state->held, &state->handoffWanted, kIdleLinger};
    for (;;) {
        switch (state->signals.Wait(&idle)) {
        case HubSignals::Taken::kStop:
            Leave(*state);
            state->Release();
            return plat::Thread::kKeep;
        case HubSignals::Taken::kStatus: DrainStatus(*state); break;
        case HubSignals::Taken::kLog: DrainLog(*state); break;
        case HubSignals::Taken::kIdle: {
            plat::Thread::End end = plat::Thread::kGiveBack;
            if (EndIfIdle(*state, &end)) {
                state->Release();
                return end;
            }
            break;
        }
        }
    }
}

}  // namespace olun

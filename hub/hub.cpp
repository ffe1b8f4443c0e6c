#include "hub/hub.h"

#include <string.h>

#include <chrono>
#include <new>
#include <thread>
#include <utility>

namespace olun {

namespace {

// What a hub built without callbacks reads: none, for ever.
constinit const std::atomic<StatusCallback> kNoStatusCallback{nullptr};
constinit const std::atomic<LogCallback> kNoLogCallback{nullptr};

}  // namespace

void HubSignals::Set(uint32_t bit)
{
    // A producer sets its bit after queueing under the queue's lock; the
    // worker clears it before it takes that lock, so its drain finds the
    // post. The worker marks itself sleeping before its last look at the
    // bits and the producer sets its bit before it looks at that mark: one
    // sees the other. A bit already set is only read, so that posts do not
    // take the word from the worker, which reads it between callbacks.
    if ((bits_.load() & bit) != 0) return;
    if ((bits_.fetch_or(bit) & bit) != 0) return;
    WakeSleeper();
}

void HubSignals::Wake() { WakeSleeper(); }

void HubSignals::WakeSleeper()
{
    if (!sleeping_.load()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
    }
    woken_.notify_one();
}

HubSignals::Taken HubSignals::Wait(const std::atomic<bool>* held)
{
    const auto idle = [held] { return held != nullptr && !held->load(); };
    uint32_t bits = bits_.load();
    if (bits == 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        sleeping_.store(true);
        woken_.wait(lock, [this, &bits, &idle] { return (bits = bits_.load()) != 0 || idle(); });
        sleeping_.store(false);
        if (bits == 0) return Taken::kIdle;
    }
    if ((bits & kStopBit) != 0) return Taken::kStop;
    const uint32_t taken = (bits & kStatusBit) != 0 ? kStatusBit : kLogBit;
    bits_.fetch_and(~taken);
    return taken == kStatusBit ? Taken::kStatus : Taken::kLog;
}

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
    // At process exit on Windows the worker may have been ended holding a
    // lock of the state: it is left to the OS.
    if (!plat::ProcessIsExiting()) state_->Release();
}

void CTambStatusViewerHostA::Shutdown()
{
    // At process exit on Windows the system has ended the worker wherever
    // it was, perhaps holding a lock of the state: leave it all to the OS.
    if (plat::ProcessIsExiting()) return;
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
    std::unique_lock<std::mutex> lock(state.workerLock);
    if (!state.workerActive.load() || state.worker.IsCurrent()) return;
    // Wanted first, then the look at inCallback: the reverse of the
    // worker's order, so that one of the two sees the other.
    state.handoffWanted.store(true);
    if (!state.inCallback.load()) {
        state.workerLeft.wait_for(lock, std::chrono::milliseconds(kStopGraceMs),
                                  [&state] { return !state.workerActive.load() || state.handoffDeclined; });
    }
    state.handoffWanted.store(false);
    state.handoffDeclined = false;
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

void PendingStatus::Add(const Olun_WChar* name, const Olun_WChar* value)
{
    std::lock_guard<std::mutex> lock(statusLock);
    // Looked up through a view, so that a name already pending costs no
    // copy: its value is replaced in place.
    const WTextView key(name);
    const auto at = pendingStatus.lower_bound(key);
    if (at != pendingStatus.end() && !CodeUnitLess()(key, at->first)) {
        at->second.assign(value);
        return;
    }
    pendingStatus.emplace_hint(at, WText(key), value);
}

namespace {

constexpr Olun_WChar kNoticeHead[] = OLUN_TEXT("[Olun_PC_SDK] ");
constexpr Olun_WChar kNoticeTail[] = OLUN_TEXT(" log lines dropped: the log queue was full\n");
constexpr size_t kNoticeHeadLength = sizeof kNoticeHead / sizeof kNoticeHead[0] - 1;
constexpr size_t kNoticeTailLength = sizeof kNoticeTail / sizeof kNoticeTail[0] - 1;
constexpr size_t kMaxDigits = 20;  // of a 64-bit count
static_assert(kNoticeHeadLength + kMaxDigits + kNoticeTailLength <= BoundedLog::kNoticeCapacity);

size_t DigitCount(size_t n)
{
    size_t digits = 1;
    for (; n >= 10; n /= 10) ++digits;
    return digits;
}

size_t NoticeLength(size_t dropped) { return kNoticeHeadLength + DigitCount(dropped) + kNoticeTailLength; }

}  // namespace

size_t BoundedLog::WriteNotice(size_t dropped, Olun_WChar* out)
{
    const size_t digits = DigitCount(dropped);
    memcpy(out, kNoticeHead, kNoticeHeadLength * sizeof(Olun_WChar));
    Olun_WChar* at = out + kNoticeHeadLength + digits;
    do {
        *--at = static_cast<Olun_WChar>(OLUN_TEXT('0') + dropped % 10);
        dropped /= 10;
    } while (dropped != 0);
    memcpy(out + kNoticeHeadLength + digits, kNoticeTail, kNoticeTailLength * sizeof(Olun_WChar));
    return kNoticeHeadLength + digits + kNoticeTailLength;
}

bool BoundedLog::Fits(size_t length) const
{
    // An empty queue takes any one line, so that no line is too long for it.
    if (lines.Empty()) return true;
    return lines.Units() <= maxUnits_ && LineQueue::UnitsOf(length) <= maxUnits_ - lines.Units();
}

void BoundedLog::NoteDropped()
{
    if (dropped_ == 0) return;
    // While the queue stays full every post comes here under logLock: the
    // notice is measured first and written only once it fits.
    if (!Fits(NoticeLength(dropped_))) return;
    Olun_WChar notice[kNoticeCapacity];
    lines.PushBack(notice, WriteNotice(dropped_, notice));
    dropped_ = 0;
}

void BoundedLog::Push(const Olun_WChar* text, size_t length)
{
    // While lines are being lost, nothing is queued before the notice that
    // says so: it stands where they would have been.
    if (dropped_ != 0) NoteDropped();
    if (dropped_ != 0 || !Fits(length)) {
        ++dropped_;
        return;
    }
    lines.PushBack(text, length);
}

void CTambStatusViewerHostA::QueueStatus(const Olun_WChar* name, const Olun_WChar* value)
{
    HubState& state = *state_;
    if (!state.open.load(std::memory_order_relaxed)) return;
    try {
        state.status.Add(name, value);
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
// cost tens of microseconds. So a poster tries a few times, yielding in
// between, before it sleeps on the lock.
constexpr int kPostLockTries = 3;

void LockToPost(std::mutex& lock)
{
    for (int i = 0; i < kPostLockTries; ++i) {
        if (lock.try_lock()) return;
        std::this_thread::yield();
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

// Around each callback. Entering, the mark comes first and the look at a
// waiting LetGo second (its order is the reverse): a LetGo that wants the
// worker's end is told not to wait for a callback.
void EnterCallback(HubState& state)
{
    state.inCallback.store(true);
    if (!state.handoffWanted.load()) return;
    std::lock_guard<std::mutex> lock(state.workerLock);
    if (!state.handoffWanted.load() || state.handoffDeclined) return;
    state.handoffDeclined = true;
    state.workerLeft.notify_all();
}

void LeaveCallback(HubState& state)
{
    state.inCallback.store(false);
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
        EnterCallback(state);
        DispatchStatus(*state.callbacks.status, state.values, name, value.c_str());
        LeaveCallback(state);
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
    std::unique_lock<std::mutex> lock(state.logLock);
    LineQueue& queue = state.pendingLog.lines;
    while (!queue.Empty()) {
        if (state.signals.StopSet()) return;
        const LineQueue::Lines lines = queue.FrontBlock();
        lock.unlock();
        for (size_t at = 0; at < lines.units;) {
            if (at != 0 && state.signals.StopSet()) return;
            const WTextView line = LineQueue::NextLine(lines, &at);
            const LogCallback callback = state.callbacks.log->load();
            if (callback != nullptr) {
                EnterCallback(state);
                callback(line.data());
                LeaveCallback(state);
            }
        }
        lock.lock();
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
    if (state.handoffWanted.load() && !state.handoffDeclined && state.workerPin != nullptr) {
        state.handedPin = state.workerPin;
        *end = plat::Thread::kHandOver;
    }
    state.workerPin = nullptr;
    state.workerLeft.notify_all();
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
}

}  // namespace

// Ends when stopped or idle; plat::Thread then gives back the worker's
// reference on the library from the OS's own code, unless it was handed
// over or is kept.
plat::Thread::End CTambStatusViewerHostA::RunWorker(void* raw)
{
    HubState* const state = static_cast<HubState*>(raw);
    for (;;) {
        switch (state->signals.Wait(&state->held)) {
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

#include "hub/hub.h"

#include <string.h>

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
    if ((bits_.fetch_or(bit) & bit) != 0 || !sleeping_.load()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
    }
    woken_.notify_one();
}

HubSignals::Taken HubSignals::Wait()
{
    uint32_t bits = bits_.load();
    if (bits == 0) {
        std::unique_lock<std::mutex> lock(mutex_);
        sleeping_.store(true);
        woken_.wait(lock, [this, &bits] { return (bits = bits_.load()) != 0; });
        sleeping_.store(false);
    }
    if ((bits & kStopBit) != 0) return Taken::kStop;
    const uint32_t taken = (bits & kStatusBit) != 0 ? kStatusBit : kLogBit;
    bits_.fetch_and(~taken);
    return taken == kStatusBit ? Taken::kStatus : Taken::kLog;
}

CTambStatusViewerHostA::CTambStatusViewerHostA(HubCallbacks callbacks, size_t logLimitUnits)
    : state_(new HubState(logLimitUnits))
{
    // Filled in before the worker starts, and never changed after.
    state_->callbacks.status = callbacks.status != nullptr ? callbacks.status : &kNoStatusCallback;
    state_->callbacks.log = callbacks.log != nullptr ? callbacks.log : &kNoLogCallback;
    // On the loading thread: the worker must never wait for the loader,
    // which an unload holds while it waits for the worker.
    state_->calls.Setup();
    state_->owners.store(2);  // the worker's share, given up when it ends
    if (workerThread.Start(&RunWorker, state_)) {
        state_->workerRunning.store(true);
    } else {
        state_->owners.store(1);
    }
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
    state.workerRunning.store(false);
    state.signals.SetStop();
    if (!workerThread.Started()) return;
    if (workerThread.IsCurrent()) {
        // Unloaded from inside a callback: the worker ends when the callback
        // returns, without coming back here, so its share goes now (and with
        // it the texts that callback was handed).
        state.calls.EndThreadWhenCallReturns();
        workerThread.Detach();
        state.Release();
        return;
    }
    bool bodyRan = true;
    if (workerThread.WaitForEnd(kStopGraceMs, &bodyRan)) {
        // The worker gave up its share as it ended; one that never began
        // (unloaded before the loader let it start) holds none to give up.
        if (!bodyRan) state.Release();
        return;
    }
    // Stuck in a callback: marked, so that it ends the moment it comes
    // back, and ended by force. It keeps its share of the state.
    state.abandoned.store(true);
    workerThread.ForceEnd();
}

StatusMap::StatusMap()
{
    for (size_t rank = 0; rank < kStatusRows; ++rank) entries_[rank].name = StatusRowOfNameRank(rank).name;
}

void StatusMap::Set(const StatusCodeRow& row, const Olun_WChar* value)
{
    const size_t rank = StatusNameRank(row);
    entries_[rank].value.assign(value);  // as it was if this throws
    held_ |= uint32_t{1} << rank;
}

void StatusMap::clear()
{
    for (Entry& entry : entries_) {
        if (entry.value.capacity() > kKeptUnits) WText().swap(entry.value);
    }
    held_ = 0;
}

bool PendingStatus::Add(const Olun_WChar* name, const Olun_WChar* value)
{
    const StatusCodeRow* row = FindStatusRow(name);
    if (row == nullptr) return false;
    std::lock_guard<std::mutex> lock(statusLock);
    pendingStatus.Set(*row, value);
    return true;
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
    if (!state.workerRunning.load(std::memory_order_relaxed)) return;
    try {
        if (!state.status.Add(name, value)) return;
    } catch (const std::bad_alloc&) {
        // Out of memory: the entry is lost, the producer goes on.
    }
    state.signals.SetStatus();
}

void CTambStatusViewerHostA::OnStatus(const Olun_WChar* name, const Olun_WChar* value)
{
    if (name == nullptr || value == nullptr) return;
    if (TextEquals(name, OLUN_TEXT("Battery"))) {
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
    if (text == nullptr || !state.workerRunning.load(std::memory_order_relaxed)) return;
    try {
        LockToPost(state.logLock);
        std::lock_guard<std::mutex> lock(state.logLock, std::adopt_lock);
        state.pendingLog.Push(text, length);
    } catch (const std::bad_alloc&) {
        return;
    }
    state.signals.SetLog();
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
        DispatchStatus(*state.callbacks.status, state.values, name, value.c_str(), &state.calls);
        EndIfAbandoned(state);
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
                state.calls.Call(callback, line.data());
                EndIfAbandoned(state);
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

void CTambStatusViewerHostA::RunWorker(void* raw)
{
    HubState* const state = static_cast<HubState*>(raw);
    state->calls.Prepare();
    for (;;) {
        switch (state->signals.Wait()) {
        case HubSignals::Taken::kStop: state->Release(); return;
        case HubSignals::Taken::kStatus: DrainStatus(*state); break;
        case HubSignals::Taken::kLog: DrainLog(*state); break;
        }
    }
}

}  // namespace olun

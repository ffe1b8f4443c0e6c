#include "hub/hub.h"

#include <new>
#include <utility>

namespace olun {

namespace {

// What a hub built without callbacks reads: none, for ever.
constinit const std::atomic<StatusCallback> kNoStatusCallback{nullptr};
constinit const std::atomic<LogCallback> kNoLogCallback{nullptr};

}  // namespace

void HubSignals::Set(std::atomic<bool>& flag)
{
    // Producers call this after adding to a queue under that queue's lock,
    // and the worker takes the signal before it takes the queue's lock to
    // drain. A signal seen set here has not been taken yet, or was set again
    // after it was, so the drain it causes finds what the caller added: the
    // caller need not take mutex_ at all. A busy producer then takes one
    // lock per post, the queue's, instead of two.
    if (flag.load()) return;
    bool wasSet;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wasSet = flag.load();
        flag.store(true);
    }
    // Only the worker waits. A signal that was already set has woken it, or
    // will when it next waits, so a second wake-up would be wasted.
    if (!wasSet) changed_.notify_one();
}

HubSignals::Taken HubSignals::Wait()
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return stop_.load() || status_.load() || log_.load(); });
    if (stop_.load()) return Taken::kStop;
    if (status_.load()) {
        status_.store(false);
        return Taken::kStatus;
    }
    log_.store(false);
    return Taken::kLog;
}

CTambStatusViewerHostA::CTambStatusViewerHostA(HubCallbacks callbacks) : state_(std::make_shared<HubState>())
{
    // Filled in before the worker starts, and never changed after.
    state_->callbacks.status = callbacks.status != nullptr ? callbacks.status : &kNoStatusCallback;
    state_->callbacks.log = callbacks.log != nullptr ? callbacks.log : &kNoLogCallback;
    auto* handover = new (std::nothrow) std::shared_ptr<HubState>(state_);
    if (handover == nullptr) return;
    if (workerThread.Start(&RunWorker, handover)) {
        state_->workerRunning.store(true);
    } else {
        delete handover;
    }
}

CTambStatusViewerHostA::~CTambStatusViewerHostA()
{
    // At process exit on Windows the worker is already gone, ended by the
    // system wherever it was, perhaps inside the signals' lock: touching
    // anything it shared could wait for ever. Its state is left to the OS.
    if (plat::ProcessIsExiting()) return;
    state_->signals.SetStop();
    if (!workerThread.Started()) return;
    if (workerThread.WaitForEnd(kStopGraceMs)) return;  // state_ goes with the last owner
    // The worker is stuck in a callback. Mark it, so that it ends the moment
    // it comes back, and end it by force. Its queues stay with it, locked or
    // not; nothing here touches them again.
    state_->abandoned.store(true);
    workerThread.ForceEnd();
}

void PendingStatus::Add(const Olun_WChar* name, const Olun_WChar* value)
{
    std::lock_guard<std::recursive_mutex> lock(statusLock);
    // Keep-first: an entry already pending keeps its value. Looked up
    // through a view, so that a repeated name costs no copy.
    const WTextView key(name);
    const auto at = pendingStatus.lower_bound(key);
    if (at == pendingStatus.end() || CodeUnitLess()(key, at->first)) pendingStatus.emplace_hint(at, WText(key), value);
}

void CTambStatusViewerHostA::QueueStatus(const Olun_WChar* name, const Olun_WChar* value)
{
    HubState& state = *state_;
    if (!state.workerRunning.load(std::memory_order_relaxed)) return;
    try {
        state.status.Add(name, value);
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
        std::lock_guard<std::recursive_mutex> lock(state.logLock);
        state.pendingLog.PushBack(text, length);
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

// statusLock is held for the whole drain, callbacks included: producers wait,
// and what they add is dispatched at the next wake-up, which their own signal
// causes.
//
// Both drains look at the stop signal between two callbacks: an unload waits
// only for the callback in progress, and the entries and lines left are
// discarded with the hub. Were the drain run to its end, a backlog of quick
// callbacks could outlast the grace time, and the worker would be ended by
// force inside one of them, perhaps holding a lock of the application's.
void DrainStatus(HubState& state)
{
    state.status.Drain([&state] { return state.signals.StopSet(); },
                       [&state](WTextView name, const Olun_WChar* value) {
                           DispatchStatus(*state.callbacks.status, state.values, name, value);
                           EndIfAbandoned(state);
                       });
}

// In posting order: the lines of the front block are copied under logLock
// and delivered one by one with no lock held, and only then removed, so that
// a producer never waits for a callback. The removal of one copy and the next
// copy share one hold of logLock: the worker takes the lock once for a block
// of lines, not once a line, and contends with busy producers that much
// less. The log callback is read afresh for every line; a line that finds it
// none is removed undelivered. `lines` is the worker's own and keeps its
// storage from block to block.
void DrainLog(HubState& state, WText& lines)
{
    std::unique_lock<std::recursive_mutex> lock(state.logLock);
    while (!state.pendingLog.Empty()) {
        if (state.signals.StopSet()) return;
        size_t copied;
        try {
            copied = state.pendingLog.CopyFront(lines);
        } catch (const std::bad_alloc&) {
            state.pendingLog.PopFront();  // out of memory: this line is lost
            continue;
        }
        lock.unlock();
        for (size_t at = 0; at < copied;) {
            if (at != 0 && state.signals.StopSet()) return;
            const WTextView line = LineQueue::NextLine(lines, &at);
            const LogCallback callback = state.callbacks.log->load();
            if (callback != nullptr) {
                callback(line.data());
                EndIfAbandoned(state);
            }
        }
        lock.lock();
        state.pendingLog.PopFront(copied);
    }
}

}  // namespace

void CTambStatusViewerHostA::RunWorker(void* handover)
{
    std::shared_ptr<HubState> state = std::move(*static_cast<std::shared_ptr<HubState>*>(handover));
    delete static_cast<std::shared_ptr<HubState>*>(handover);
    WText logLines;
    for (;;) {
        switch (state->signals.Wait()) {
        case HubSignals::Taken::kStop: return;
        case HubSignals::Taken::kStatus: DrainStatus(*state); break;
        case HubSignals::Taken::kLog: DrainLog(*state, logLines); break;
        }
    }
}

}  // namespace olun

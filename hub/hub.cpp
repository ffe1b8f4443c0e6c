#include "hub/hub.h"

#include <new>
#include <utility>

#include "api/globals.h"

namespace olun {

void HubSignals::Set(bool& flag)
{
    bool wasSet;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wasSet = flag;
        flag = true;
    }
    // Only the worker waits. A signal that was already set has woken it, or
    // will when it next waits, so a second wake-up would be wasted.
    if (!wasSet) changed_.notify_one();
}

HubSignals::Taken HubSignals::Wait()
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return stop_ || status_ || log_; });
    if (stop_) return Taken::kStop;
    if (status_) {
        status_ = false;
        return Taken::kStatus;
    }
    log_ = false;
    return Taken::kLog;
}

CTambStatusViewerHostA::CTambStatusViewerHostA() : state_(std::make_shared<HubState>())
{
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
    state_->signals.SetStop();
    if (!workerThread.Started()) return;
    if (workerThread.WaitForEnd(kStopGraceMs)) return;  // state_ goes with the last owner
    // The worker is stuck in a callback. Mark it, so that it ends the moment
    // it comes back, and end it by force. Its queues stay with it, locked or
    // not; nothing here touches them again.
    state_->abandoned.store(true);
    workerThread.ForceEnd();
}

void CTambStatusViewerHostA::QueueStatus(const Olun_WChar* name, const Olun_WChar* value)
{
    HubState& state = *state_;
    if (!state.workerRunning.load(std::memory_order_relaxed)) return;
    try {
        std::lock_guard<std::recursive_mutex> lock(state.statusLock);
        // Keep-first: an entry already pending keeps its value.
        state.pendingStatus.try_emplace(WText(name), value);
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
    HubState& state = *state_;
    if (text == nullptr || !state.workerRunning.load(std::memory_order_relaxed)) return;
    try {
        std::lock_guard<std::recursive_mutex> lock(state.logLock);
        state.pendingLog.emplace_back(text);
    } catch (const std::bad_alloc&) {
        return;
    }
    state.signals.SetLog();
}

bool CTambStatusViewerHostA::ReadStatusValue(const Olun_WChar* code, int32_t* out)
{
    HubState& state = *state_;
    std::lock_guard<std::recursive_mutex> lock(state.valueLock);
    // Heterogeneous lookup would need a transparent comparator; the codes are
    // four characters, so a short string costs no allocation.
    const auto found = state.statusValues.find(WText(code));
    if (found == state.statusValues.end()) return false;
    *out = found->second;
    return true;
}

namespace {

void EndIfAbandoned(const HubState& state)
{
    if (state.abandoned.load()) plat::EndAbandonedThread();
}

// statusLock is held for the whole drain, callbacks included: producers wait,
// and what they add is dispatched at the next wake-up, which their own signal
// causes.
void DrainStatus(HubState& state)
{
    std::lock_guard<std::recursive_mutex> lock(state.statusLock);
    for (auto entry = state.pendingStatus.begin(); entry != state.pendingStatus.end();) {
        DispatchStatus(state, entry->first.c_str(), entry->second.c_str());
        EndIfAbandoned(state);
        entry = state.pendingStatus.erase(entry);
    }
}

// The lines are taken out in batches under logLock and delivered with no lock
// held, in posting order; the log callback is read afresh for every line, and
// a line that finds it none is dropped.
void DrainLog(HubState& state)
{
    std::deque<WText> batch;
    for (;;) {
        {
            std::lock_guard<std::recursive_mutex> lock(state.logLock);
            if (state.pendingLog.empty()) return;
            batch.swap(state.pendingLog);
        }
        for (const WText& line : batch) {
            const LogCallback callback = logCallback.load();
            if (callback == nullptr) continue;
            callback(line.c_str());
            EndIfAbandoned(state);
        }
        batch.clear();
    }
}

}  // namespace

void CTambStatusViewerHostA::RunWorker(void* handover)
{
    std::shared_ptr<HubState> state = std::move(*static_cast<std::shared_ptr<HubState>*>(handover));
    delete static_cast<std::shared_ptr<HubState>*>(handover);
    for (;;) {
        switch (state->signals.Wait()) {
        case HubSignals::Taken::kStop:
            return;
        case HubSignals::Taken::kStatus:
            DrainStatus(*state);
            break;
        case HubSignals::Taken::kLog:
            DrainLog(*state);
            break;
        }
    }
}

}  // namespace olun

#include "recorder.h"

#include <algorithm>

namespace olun::testing {

Recorder& Recorder::Get()
{
    static Recorder* recorder = new Recorder;
    return *recorder;
}

// Counts the thread the first time it delivers, and counts it out from its
// TLS destructors as it ends.
struct Recorder::ThreadMark {
    bool counted = false;
    ~ThreadMark()
    {
        if (counted) Get().CallbackThreadEnded();
    }
};

void Recorder::CountCallbackThread()
{
    thread_local ThreadMark mark;
    if (mark.counted) return;
    mark.counted = true;
    std::lock_guard<std::mutex> lock(mutex_);
    ++callbackThreads_;
}

void Recorder::CallbackThreadEnded()
{
    std::lock_guard<std::mutex> lock(mutex_);
    --callbackThreads_;
    threadEnded_.notify_all();
}

bool Recorder::WaitForCallbackThreadsToEnd(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return threadEnded_.wait_for(lock, timeout, [this] { return callbackThreads_ == 0; });
}

void OLUN_CALL Recorder::Status(const Olun_WChar* code, const Olun_WChar* value)
{
    Get().CountCallbackThread();
    Get().AddStatus(code, value);
}

void OLUN_CALL Recorder::Log(const Olun_WChar* line)
{
    Get().CountCallbackThread();
    Get().AddLog(line);
}

void Recorder::AddStatus(const Olun_WChar* code, const Olun_WChar* value)
{
    // Null pointers become empty texts, so a null value with code "2005" reads "2005=" in narrow
    // form. The thread id is taken here because this runs on the delivering thread.
    Entry entry{Kind::kStatus,
                code != nullptr ? WText(code) : WText(),
                value != nullptr ? WText(value) : WText(),
                {},
                std::this_thread::get_id()};
    entry.narrow = Narrow(entry.code) + "=" + Narrow(entry.text);
    Add(std::move(entry), &Recorder::onStatus_);
}

void Recorder::AddLog(const Olun_WChar* line)
{
    Entry entry{Kind::kLog, {}, line != nullptr ? WText(line) : WText(), {}, std::this_thread::get_id()};
    entry.narrow = Narrow(entry.text);
    Add(std::move(entry), &Recorder::onLog_);
}

void Recorder::AddEvent(std::string event)
{
    Add(Entry{Kind::kEvent, {}, {}, std::move(event), std::this_thread::get_id()}, nullptr);
}

void Recorder::Add(Entry entry, Hook Recorder::*which)
{
    Hook hook;
    const Entry* added;
    {
        // Notified under the lock: a waiter may destroy the recorder as soon
        // as it sees what it waited for.
        std::lock_guard<std::mutex> lock(mutex_);
        // An entry that arrives after Close is still stored and still wakes waiters; it is only
        // counted in addition.
        if (closed_) ++late_;
        entries_.push_back(std::move(entry));
        added = &entries_.back();
        // Must be updated before the mutex is released, as WaitForLast relies on it. After a
        // status, a line and an event it holds {1, 2, 3}; another line makes it {1, 4, 3}.
        endOf_[static_cast<size_t>(added->kind)] = entries_.size();
        grew_.notify_all();
        // Copied under the lock so that OnStatus, OnLog or Reset can replace the member while this
        // call runs. A hook copied here may thus still run after Reset has returned.
        if (which != nullptr) hook = this->*which;
        if (!hook) return;
        // The hook gets its own copy: the list may grow meanwhile.
        entry = *added;
    }
    // From here on only locals are used, and with the mutex free the hook can call Count or add
    // entries itself.
    hook(entry);
}

void Recorder::OnStatus(Hook hook)
{
    std::lock_guard<std::mutex> lock(mutex_);
    onStatus_ = std::move(hook);
}

void Recorder::OnLog(Hook hook)
{
    std::lock_guard<std::mutex> lock(mutex_);
    onLog_ = std::move(hook);
}

void Recorder::Close()
{
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
}

int Recorder::Late()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return late_;
}

// Call it with no wait in progress: a running wait keeps its position in the old list and would
// skip new entries below it.
void Recorder::Reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    // Has to go together with the entries, or WaitForLast would index past the end of the emptied
    // list.
    for (size_t& end : endOf_) end = 0;
    onStatus_ = nullptr;
    onLog_ = nullptr;
    closed_ = false;
    late_ = 0;
}

Recorder::Match Recorder::StartsWith(std::string narrow)
{
    // Searching backwards from position 0 can only match at the start, so "up" does not match
    // "link up".
    return [narrow = std::move(narrow)](const Entry& e) { return e.narrow.rfind(narrow, 0) == 0; };
}

Recorder::Match Recorder::Contains(std::string narrow)
{
    return [narrow = std::move(narrow)](const Entry& e) { return e.narrow.find(narrow) != std::string::npos; };
}

Recorder::Match Recorder::StatusIs(std::string narrow)
{
    return [narrow = std::move(narrow)](const Entry& e) { return e.kind == Kind::kStatus && e.narrow == narrow; };
}

Recorder::Match Recorder::StatusIs(WText code, WText value)
{
    // Compares whole code units, which tells apart texts whose narrow forms both show '?'.
    return [code = std::move(code), value = std::move(value)](const Entry& e) {
        return e.kind == Kind::kStatus && e.code == code && e.text == value;
    };
}

Recorder::Match Recorder::LogIs(std::string narrow)
{
    return [narrow = std::move(narrow)](const Entry& e) { return e.kind == Kind::kLog && e.narrow == narrow; };
}

Recorder::Match Recorder::LogIs(WText line)
{
    return [line = std::move(line)](const Entry& e) { return e.kind == Kind::kLog && e.text == line; };
}

Recorder::Match Recorder::Any(Kind kind)
{
    return [kind](const Entry& e) { return e.kind == kind; };
}

bool Recorder::WaitFor(size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return grew_.wait_for(lock, timeout, [&] { return entries_.size() >= count; });
}

bool Recorder::WaitFor(const Match& match, size_t from, size_t* at, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Each wake-up looks only at the entries it has not seen yet.
    size_t next = from;
    // An entry already in the list is found without blocking. On a time-out `*at` keeps its old
    // value.
    return grew_.wait_for(lock, timeout, [&] {
        for (; next < entries_.size(); ++next) {
            if (match(entries_[next])) {
                if (at != nullptr) *at = next;
                return true;
            }
        }
        return false;
    });
}

bool Recorder::WaitForTimes(const Match& match, size_t times, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    size_t next = 0;
    size_t seen = 0;
    // Both counters outlive a wake-up, so each entry is tested once, starting from the first in
    // the list.
    return grew_.wait_for(lock, timeout, [&] {
        for (; next < entries_.size(); ++next)
            if (match(entries_[next])) ++seen;
        return seen >= times;
    });
}

bool Recorder::WaitForLast(Kind kind, const Match& match, size_t from, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return grew_.wait_for(lock, timeout, [&] {
        const size_t end = endOf_[static_cast<size_t>(kind)];
        // A line at index 1 gives an end of 2, which passes for `from` 1 and fails for 2. The
        // comparison also rejects an end of 0, so `end - 1` cannot wrap.
        return end > from && match(entries_[end - 1]);
    });
}

bool Recorder::WaitUntil(const std::function<bool(const std::vector<Entry>&)>& done, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return grew_.wait_for(lock, timeout, [&] { return done(entries_); });
}

size_t Recorder::Count()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

size_t Recorder::Count(const Match& match)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), match));
}

bool Recorder::Has(const Match& match, size_t from)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (size_t i = from; i < entries_.size(); ++i)
        if (match(entries_[i])) return true;
    return false;
}

std::vector<Recorder::Entry> Recorder::Entries()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

std::vector<std::string> Recorder::Records()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(e.narrow);
    return out;
}

std::vector<std::string> Recorder::NarrowOf(Kind kind)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const Entry& e : entries_)
        if (e.kind == kind) out.push_back(e.narrow);
    return out;
}

std::vector<std::string> Recorder::Statuses() { return NarrowOf(Kind::kStatus); }

std::vector<std::string> Recorder::Logs() { return NarrowOf(Kind::kLog); }

std::vector<std::pair<WText, WText>> Recorder::WideStatuses()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<WText, WText>> out;
    for (const Entry& e : entries_)
        if (e.kind == Kind::kStatus) out.emplace_back(e.code, e.text);
    return out;
}

std::vector<WText> Recorder::WideLogs()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<WText> out;
    for (const Entry& e : entries_)
        if (e.kind == Kind::kLog) out.push_back(e.text);
    return out;
}

std::string Recorder::Dump()
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const Entry& e : entries_) out.append("  ").append(e.narrow).append("\n");
    return out;
}

std::string Recorder::Summary()
{
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return "  recorder: lock held\n";
    size_t counts[3] = {0, 0, 0};
    // Indexed by the order of Kind (status, log, event); the labels below depend on that order.
    for (const Entry& e : entries_) ++counts[static_cast<int>(e.kind)];
    std::string out = "  recorder: " + std::to_string(counts[0]) + " status entries, " + std::to_string(counts[1]) +
                      " log lines, " + std::to_string(counts[2]) + " events; last entries:\n";
    // With 8 entries this prints indexes 3 to 7. The size test keeps the unsigned subtraction from
    // wrapping on shorter lists.
    for (size_t k = entries_.size() > 5 ? entries_.size() - 5 : 0; k < entries_.size(); ++k)
        out.append("    ").append(entries_[k].narrow).append("\n");
    return out;
}

void Latch::Open()
{
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
}

bool Latch::Wait(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The flag is never cleared, so a Wait that comes after Open returns true at once.
    return opened_.wait_for(lock, timeout, [&] { return open_; });
}

}  // namespace olun::testing

// Part of the C++ layer (olun/pc_sdk.hpp), not for inclusion of its own.
// The machinery of olun::Session: its shared state, the registry of the one
// session the library's callbacks serve, and the members' definitions.
#ifndef OLUN_DETAIL_SESSION_HPP
#define OLUN_DETAIL_SESSION_HPP

namespace olun {

namespace detail {

// An entry or a line kept for poll().
struct Item {
    bool log = false;
    Status code{};
    OwnedText code_text;
    OwnedText text;         // the value, or the line
    signed char link = -1;  // a line that changed the link's state: 0 or 1
};

}  // namespace detail

// What the library's callbacks and the session share. Lives as long as the
// session or a callback in progress holds it.
struct Session::State {
    explicit State(Options o) : options(std::move(o)) {}

    const Options options;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool closed = false;     // close() has begun: nothing more is delivered or kept
    bool destroyed = false;  // the Session is gone: poll() stops
    int active = 0;          // callbacks of this session running on the worker thread
    bool link_open = true;   // the pipe link can still connect
    bool connected = false;  // the link's state after its last line
    bool viewer = false;     // a status entry came from the status viewer
    std::deque<detail::Item> kept;
    // The newest entry of each code that wait_for_status() has not taken: at
    // most one per four-digit code.
    std::map<Status, OwnedText> untaken;
    std::uint64_t dropped = 0;
    std::uint64_t received = 0;
    bool polling = false;   // poll() is on the stack
    bool reported = false;  // the link's state poll() last handed over (the polling thread's)

    // Under the mutex.
    Links LinksLocked() const { return Links{link_open && connected, !closed && viewer}; }
    // Under the mutex: nothing more can change the links' states.
    bool LinksSettled() const { return closed || !link_open; }
};

// The one session of this module, and the releases still running on a
// thread of their own. Never destroyed: the worker may call back while the
// program's statics are destroyed.
struct Session::Registry {
    std::mutex mutex;
    std::condition_variable changed;
    std::shared_ptr<State> current;
    int releasing = 0;
};

inline Session::Registry& Session::Registered()
{
    static Registry* registry = new Registry;
    // At exit, a release still running on its own thread finishes before the
    // library's statics go (they are destroyed after this).
    static struct ExitWait {
        ~ExitWait()
        {
            Registry& r = *registry;
            std::unique_lock<std::mutex> lock(r.mutex);
            r.changed.wait_for(lock, std::chrono::seconds(10), [&] { return r.releasing == 0; });
        }
    } exit_wait;
    return *registry;
}

// How many of this layer's callbacks the calling thread is inside, on the
// library's worker thread.
inline int& Session::WorkerDepth()
{
    thread_local int depth = 0;
    return depth;
}

inline std::shared_ptr<Session::State> Session::Current()
{
    Registry& r = Registered();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.current;
}

inline std::error_code Session::open(Options options)
{
    if (WorkerDepth() > 0) return Errc::kInsideCallback;
    if (is_open()) return Errc::kAnotherSession;
    const bool keep = options.keep_if_pipe_link_fails;
    auto state = std::make_shared<State>(std::move(options));
    Registry& r = Registered();
    {
        std::unique_lock<std::mutex> lock(r.mutex);
        r.changed.wait(lock, [&] { return r.current != nullptr || r.releasing == 0; });
        if (r.current) return Errc::kAnotherSession;
        r.current = state;
    }
    // A closed session this object held goes; the new one is set before the
    // library can call back, and stays.
    Destroy();
    state_ = state;
    // A status callback is always registered, without one the library records
    // no values; a log callback too, for the link's lines.
    Olun_SetCallbackFunction(&Session::OnStatus, nullptr, &Session::OnLog);
    init_result_ = Olun_Init();
    if (init_result_ == kInitOk) return {};
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->link_open = false;
        state->changed.notify_all();
    }
    if (keep) return {};
    close();
    return Errc::kPipeLinkFailed;
}

#if OLUN_PC_SDK_EXCEPTIONS
inline Session::Session(Options options)
{
    if (const std::error_code error = open(std::move(options))) {
        if (error == Errc::kPipeLinkFailed) throw InitError(init_result_);
        throw Error(error);
    }
}
#endif

inline void Session::Close(const std::shared_ptr<State>& state, bool destroying) noexcept
{
    if (!state) return;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (destroying) state->destroyed = true;
        if (state->closed) {
            state->changed.notify_all();
            return;
        }
        state->closed = true;
        state->link_open = false;
        state->changed.notify_all();
    }
    Registry& r = Registered();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.current == state) r.current = nullptr;
        ++r.releasing;
    }
    if (WorkerDepth() > 0) {
        // Inside a callback on the worker thread: the release must not wait
        // for the callback that asked for it.
#if OLUN_PC_SDK_EXCEPTIONS
        try {
            std::thread([state] { FinishClose(state); }).detach();
            return;
        } catch (...) {
            // No thread: release here and do not wait for the callbacks.
            Olun_Release();
            std::lock_guard<std::mutex> lock(r.mutex);
            --r.releasing;
            r.changed.notify_all();
            return;
        }
#else
        std::thread([state] { FinishClose(state); }).detach();
        return;
#endif
    }
    FinishClose(state);
}

inline void Session::FinishClose(const std::shared_ptr<State>& state) noexcept
{
    Olun_Release();
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        state->changed.wait(lock, [&] { return state->active == 0; });
    }
    Registry& r = Registered();
    std::lock_guard<std::mutex> lock(r.mutex);
    --r.releasing;
    r.changed.notify_all();
}

inline void Session::Report(State& state, std::string_view callback, std::exception_ptr error) noexcept
{
#if OLUN_PC_SDK_EXCEPTIONS
    try {
        if (state.options.on_error) {
            state.options.on_error(callback, error);
            return;
        }
        std::fprintf(stderr, "Olun PC SDK: the %.*s callback threw, ignored: %s\n", static_cast<int>(callback.size()),
                     callback.data(), describe(error).c_str());
    } catch (...) {
        // An error handler that throws is not reported again.
    }
#else
    (void)state;
    (void)callback;
    (void)error;
#endif
}

// Worker thread: runs one of the application's callbacks; what it throws is
// reported, never let through into the library.
template <typename Call>
inline void Session::Guarded(State& state, std::string_view callback, const Call& call) noexcept
{
#if OLUN_PC_SDK_EXCEPTIONS
    try {
        call();
    } catch (...) {
        Report(state, callback, std::current_exception());
    }
#else
    (void)state;
    (void)callback;
    call();
#endif
}

// Worker thread: what the library handed over is kept or delivered; where
// kept copies cannot be made (no memory), it is dropped rather than thrown
// back into the library.
template <typename Call>
inline void Session::Shielded(const Call& call) noexcept
{
#if OLUN_PC_SDK_EXCEPTIONS
    try {
        call();
    } catch (...) {
    }
#else
    call();
#endif
}

// Under the state's lock.
inline void Session::Keep(State& state, detail::Item&& item)
{
    if (state.kept.size() >= state.options.queue_limit) {
        ++state.dropped;
        return;
    }
    state.kept.push_back(std::move(item));
    state.changed.notify_all();
}

inline Session::Running::Running(State& state) : state_(state) { ++WorkerDepth(); }

inline Session::Running::~Running()
{
    --WorkerDepth();
    std::lock_guard<std::mutex> lock(state_.mutex);
    --state_.active;
    state_.changed.notify_all();
}

// Worker thread. Nothing is thrown back into the library.
inline void OLUN_CALL Session::OnStatus(const Olun_WChar* code, const Olun_WChar* value) noexcept
{
    Shielded([&] {
        const std::shared_ptr<State> state = Current();
        if (!state || !code) return;
        const Text code_view(code);
        const Text value_view = value ? Text(value) : Text();
        const std::optional<Status> parsed = parse_code(code_view);
        if (!parsed) return;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->closed) return;
            ++state->received;
            if (from_status_viewer(*parsed)) state->viewer = true;
            state->untaken[*parsed] = OwnedText(value_view);
            state->changed.notify_all();
            if (state->options.queued) {
                detail::Item item;
                item.code = *parsed;
                item.code_text = OwnedText(code_view);
                item.text = OwnedText(value_view);
                Keep(*state, std::move(item));
                return;
            }
            if (!state->options.on_status) return;
            ++state->active;
        }
        const Running running(*state);
        Guarded(*state, "status", [&] {
            state->options.on_status(StatusEntry{*parsed, status_name(*parsed), value_view, code_view});
        });
    });
}

// Worker thread. Nothing is thrown back into the library.
inline void OLUN_CALL Session::OnLog(const Olun_WChar* line) noexcept
{
    Shielded([&] {
        const std::shared_ptr<State> state = Current();
        if (!state || !line) return;
        const Text text(line);
        const std::optional<bool> link = link_state_after(text);
        signed char change = -1;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (state->closed) return;
            ++state->received;
            state->changed.notify_all();
            if (link && state->link_open && *link != state->connected) {
                state->connected = *link;
                change = *link ? 1 : 0;
            }
            if (state->options.queued) {
                detail::Item item;
                item.log = true;
                item.text = OwnedText(text);
                item.link = change;
                Keep(*state, std::move(item));
                return;
            }
            if (!state->options.on_log && (change < 0 || !state->options.on_connection)) return;
            ++state->active;
        }
        const Running running(*state);
        if (state->options.on_log) Guarded(*state, "log", [&] { state->options.on_log(text); });
        if (change >= 0 && state->options.on_connection)
            Guarded(*state, "connection", [&] { state->options.on_connection(change == 1); });
    });
}

inline bool Session::queued() const noexcept { return state_ && state_->options.queued; }

inline bool Session::is_open() const
{
    if (!state_) return false;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return !state_->closed;
}

inline bool Session::connected() const { return links().pipe; }

inline Links Session::links() const
{
    if (!state_) return {};
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->LinksLocked();
}

inline bool Session::wait_connected(std::chrono::milliseconds timeout) const
{
    if (!state_) return false;
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (WorkerDepth() == 0) s.changed.wait_for(lock, timeout, [&] { return s.LinksSettled() || s.connected; });
    return s.LinksLocked().pipe;
}

inline Links Session::wait_links(std::chrono::milliseconds timeout) const
{
    if (!state_) return {};
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (WorkerDepth() == 0)
        s.changed.wait_for(lock, timeout, [&] { return s.LinksSettled() || s.LinksLocked().both(); });
    return s.LinksLocked();
}

inline std::optional<OwnedStatusEntry> Session::wait_for_status(Status code, std::chrono::milliseconds timeout)
{
    if (!state_) return std::nullopt;
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (WorkerDepth() == 0) s.changed.wait_for(lock, timeout, [&] { return s.closed || s.untaken.count(code) > 0; });
    const auto found = s.untaken.find(code);
    if (found == s.untaken.end()) return std::nullopt;
    OwnedStatusEntry entry{code, std::move(found->second)};
    s.untaken.erase(found);
    return entry;
}

inline std::size_t Session::pending() const
{
    if (!state_) return 0;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->kept.size();
}

inline std::uint64_t Session::dropped() const
{
    if (!state_) return 0;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->dropped;
}

inline std::uint64_t Session::received() const
{
    if (!state_) return 0;
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->received;
}

inline bool Session::wait_received(std::uint64_t count, std::chrono::milliseconds timeout) const
{
    if (!state_) return false;
    State& s = *state_;
    std::unique_lock<std::mutex> lock(s.mutex);
    if (WorkerDepth() == 0) s.changed.wait_for(lock, timeout, [&] { return s.received >= count || s.closed; });
    return s.received >= count;
}

inline std::size_t Session::poll(std::chrono::milliseconds wait)
{
    // Only `state` from here on: a callback may destroy this Session.
    const std::shared_ptr<State> state = state_;
    if (!state || !state->options.queued) return 0;
    State& s = *state;
    std::deque<detail::Item> batch;
    bool last_state = false;
    {
        std::unique_lock<std::mutex> lock(s.mutex);
        if (s.polling) return 0;
        // Nothing arrives while the worker waits here.
        if (s.kept.empty() && wait.count() > 0 && WorkerDepth() == 0)
            s.changed.wait_for(lock, wait, [&] { return !s.kept.empty() || s.closed || s.destroyed; });
        batch.swap(s.kept);
        last_state = s.connected;
        s.polling = true;
    }
    // On every way out: polling ends, and what a callback that threw left
    // unhanded goes back to the front of the queue.
    std::size_t count = 0;
    struct PollingGuard {
        State& s;
        std::deque<detail::Item>& batch;
        const std::size_t& count;
        ~PollingGuard()
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            s.polling = false;
            if (count + 1 < batch.size() && !s.destroyed)
                s.kept.insert(s.kept.begin(),
                              std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(count + 1)),
                              std::make_move_iterator(batch.end()));
        }
    };
    const auto destroyed = [&] {
        std::lock_guard<std::mutex> lock(s.mutex);
        return s.destroyed;
    };

    const PollingGuard guard{s, batch, count};
    for (; count < batch.size(); ++count) {
        if (destroyed()) {
            batch.clear();
            return count;
        }
        const detail::Item& item = batch[count];
        if (!item.log) {
            if (s.options.on_status)
                s.options.on_status(StatusEntry{item.code, status_name(item.code), item.text, item.code_text});
        } else {
            if (s.options.on_log) s.options.on_log(item.text);
            const bool now = item.link == 1;
            if (item.link >= 0 && now != s.reported) {
                s.reported = now;
                if (s.options.on_connection && !destroyed()) s.options.on_connection(now);
            }
        }
    }
    // A line that changed the link's state may have been dropped.
    if (last_state != s.reported && !destroyed()) {
        s.reported = last_state;
        if (s.options.on_connection) s.options.on_connection(last_state);
    }
    return count;
}

}  // namespace olun

#endif

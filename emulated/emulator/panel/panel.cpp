#include "emulator/panel/panel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "emulator/script.h"

namespace olun::emu {
namespace {

using Json = nlohmann::json;

constexpr char kTokenHeader[] = "X-Olun-Token";
constexpr char kCommandPath[] = "/api/command";
constexpr char kEventsPath[] = "/events";

// Set on the listening thread while it serves a connection past the limit
// itself: that request is answered 503 at once.
thread_local bool t_overflow = false;
// The status of the last response written on this thread.
thread_local int t_status = 0;

// A fixed pool of request threads with a bounded queue. A connection that
// finds every thread busy and the queue full is handled on the listening
// thread, marked, and refused at once (its request has a second to come in);
// meanwhile new ones wait in the kernel's backlog.
class BoundedPool final : public httplib::TaskQueue {
public:
    BoundedPool(size_t threads, size_t waiting) : limit_(threads + waiting)
    {
        for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
    }

    void enqueue(std::function<void()> job) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (busy_ + jobs_.size() < limit_) {
                jobs_.push_back(std::move(job));
                changed_.notify_one();
                return;
            }
        }
        t_overflow = true;
        job();
        t_overflow = false;
    }

    void shutdown() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

private:
    void Work()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
                ++busy_;
            }
            job();
            std::lock_guard<std::mutex> lock(mutex_);
            --busy_;
        }
    }

    const size_t limit_;  // connections served or waiting at once
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    size_t busy_ = 0;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
};

// One connection's bytes, read for the library within bounds: each request
// (its line, its headers and its body) may take `budget` bytes and must be
// in within `deadline` of its start, however it trickles in; past either the
// read fails and the library answers 400. (The library bounds the length of
// a line and of a body, not the number of header lines nor the time.)
class BoundedStream final : public httplib::Stream {
public:
    BoundedStream(int sock, int readMs, int writeMs) : sock_(sock), readMs_(readMs), writeMs_(writeMs) {}

    // The next request starts: a fresh budget and deadline.
    void Begin(size_t budget, std::chrono::milliseconds deadline)
    {
        budget_ = budget;
        deadline_ = std::chrono::steady_clock::now() + deadline;
    }

    // Bytes of the next request are here already, or come within `ms`.
    bool WaitForMore(int ms)
    {
        if (start_ < end_) return true;
        pollfd p{sock_, POLLIN, 0};
        return poll(&p, 1, ms) > 0;
    }

    bool is_readable() const override
    {
        if (start_ < end_) return true;
        return Poll(POLLIN, ReadWait()) > 0;
    }
    bool is_writable() const override { return Poll(POLLOUT, writeMs_) > 0; }

    ssize_t read(char* ptr, size_t size) override
    {
        if (size == 0) return 0;
        if (start_ == end_) {
            if (budget_ == 0 || Poll(POLLIN, ReadWait()) <= 0) return -1;
            const ssize_t n = recv(sock_, buffer_, std::min(sizeof buffer_, budget_), 0);
            if (n <= 0) return n;
            start_ = 0;
            end_ = static_cast<size_t>(n);
            budget_ -= end_;
        }
        const size_t n = std::min(size, end_ - start_);
        memcpy(ptr, buffer_ + start_, n);
        start_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override
    {
        if (Poll(POLLOUT, writeMs_) <= 0) return -1;
        return send(sock_, ptr, size, MSG_NOSIGNAL);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { Address(false, ip, port); }
    socket_t socket() const override { return sock_; }

private:
    int ReadWait() const
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ -
                                                                                std::chrono::steady_clock::now());
        return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), readMs_)));
    }

    int Poll(short events, int ms) const
    {
        pollfd p{sock_, events, 0};
        int r;
        do {
            r = poll(&p, 1, ms);
        } while (r < 0 && errno == EINTR);
        return r;
    }

    void Address(bool peer, std::string& ip, int& port) const
    {
        sockaddr_in a{};
        socklen_t length = sizeof a;
        const int r = peer ? getpeername(sock_, reinterpret_cast<sockaddr*>(&a), &length)
                           : getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &length);
        char text[INET_ADDRSTRLEN] = "";
        if (r == 0) inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
        ip = text;
        port = r == 0 ? ntohs(a.sin_port) : 0;
    }

    const int sock_;
    const int readMs_;
    const int writeMs_;
    size_t budget_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    char buffer_[4096];
    size_t start_ = 0;
    size_t end_ = 0;
};

// The library's server, with each connection served by this file's own
// loop over a BoundedStream.
class PanelServer final : public httplib::Server {
public:
    struct Limits {
        size_t budget;                       // bytes a request may take
        std::chrono::milliseconds deadline;  // for a request to come in whole
        std::chrono::milliseconds overflow;  // the same for one refused at once
        int readMs;
        int writeMs;
        int keepAliveMs;
        int keepAliveRequests;
    };
    Limits limits{};

private:
    bool process_and_close_socket(socket_t sock) override
    {
        BoundedStream stream(sock, limits.readMs, limits.writeMs);
        // One past the limit gets its 503 (see Check) and the connection ends.
        const bool overflow = t_overflow;
        for (int left = overflow ? 1 : limits.keepAliveRequests; left > 0 && is_running(); --left) {
            if (left != limits.keepAliveRequests && !overflow && !stream.WaitForMore(limits.keepAliveMs)) break;
            stream.Begin(limits.budget, overflow ? limits.overflow : limits.deadline);
            bool closed = false;
            t_status = 0;
            // After a refusal the connection ends too: whatever sent it is not the page.
            if (!process_request(stream, left == 1, closed, nullptr) || closed || t_status >= 400) break;
        }
        ::shutdown(sock, SHUT_RDWR);
        ::close(sock);
        return true;
    }
};

std::string NewToken()
{
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
    }
    static const char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return token;
}

std::string Lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

const char* ContentType(const std::string& name)
{
    auto ends = [&](const char* suffix) {
        const std::string s = suffix;
        return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    return "text/plain; charset=utf-8";
}

void Refuse(httplib::Response& res, int status, const std::string& why)
{
    res.status = status;
    res.set_content(why + "\n", "text/plain; charset=utf-8");
}

}  // namespace

bool SameToken(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;
    for (size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

// The answers the POSTs wait for. Shared with the commands that carry them,
// which may run after the request has given up waiting.
struct Answers {
    std::mutex mutex;
    std::condition_variable changed;
    bool closing = false;
};

struct AnswerSlot {
    bool done = false;
    std::string text;
};

// One page's live stream.
struct Stream {
    uint64_t id = 0;
    std::atomic<bool> evicted{false};
};

struct Panel::Impl {
    Impl(PanelOptions o, Emulator& e, PanelFeed& f) : options(o), emulator(e), feed(f), token(NewToken()) {}

    void Routes();
    httplib::Server::HandlerResponse Check(const httplib::Request& req, httplib::Response& res);
    void ServeFile(const EmbeddedFile& file, httplib::Response& res);
    void ServeEvents(httplib::Response& res);
    void ServeCommand(const httplib::Request& req, httplib::Response& res);
    std::string StateJson() const;
    std::shared_ptr<Stream> OpenStream();
    void CloseStream(const std::shared_ptr<Stream>& stream);

    const PanelOptions options;
    Emulator& emulator;
    PanelFeed& feed;
    const std::string token;
    int port = 0;
    PanelServer server;
    std::thread listener;
    std::shared_ptr<Answers> answers = std::make_shared<Answers>();

    std::mutex streamsMutex;
    std::list<std::shared_ptr<Stream>> streams;  // oldest first, none evicted
    uint64_t nextStream = 1;
};

Panel::Panel(PanelOptions options, Emulator& emulator, PanelFeed& feed)
    : impl_(std::make_unique<Impl>(options, emulator, feed))
{
}

Panel::~Panel() { Stop(); }

std::string Panel::Url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/?token=" + impl_->token; }

bool Panel::Bind(std::string* error)
{
    Impl& d = *impl_;
    d.server.set_address_family(AF_INET);
    d.server.set_payload_max_length(d.options.maxBody);
    d.server.limits = {d.options.maxBody + 16 * 1024,
                       std::chrono::milliseconds(10000),
                       std::chrono::milliseconds(1000),
                       5000,
                       5000,
                       2000,
                       100};
    d.server.new_task_queue = [&d] { return new BoundedPool(d.options.threads, d.options.waiting); };
    d.server.set_default_headers(
        {{"Cache-Control", "no-store"}, {"Referrer-Policy", "no-referrer"}, {"X-Content-Type-Options", "nosniff"}});
    d.server.set_logger([](const httplib::Request&, const httplib::Response& res) { t_status = res.status; });
    d.Routes();
    if (d.options.port == 0) {
        d.port = d.server.bind_to_any_port("127.0.0.1");
        if (d.port <= 0) {
            *error = "the control panel cannot listen on 127.0.0.1";
            return false;
        }
    } else if (!d.server.bind_to_port("127.0.0.1", d.options.port)) {
        *error = "the control panel cannot listen on 127.0.0.1:" + std::to_string(d.options.port) +
                 " (in use? --panel 0 picks a free port)";
        return false;
    } else {
        d.port = d.options.port;
    }
    return true;
}

bool Panel::Start(std::string* error)
{
    try {
        impl_->listener = std::thread([this] { impl_->server.listen_after_bind(); });
    } catch (...) {
        *error = "no thread for the control panel";
        return false;
    }
    return true;
}

void Panel::Stop()
{
    Impl& d = *impl_;
    d.feed.Close();
    {
        std::lock_guard<std::mutex> lock(d.answers->mutex);
        d.answers->closing = true;
    }
    d.answers->changed.notify_all();
    if (d.listener.joinable()) {
        d.server.stop();
        d.listener.join();
    }
}

void Panel::Impl::Routes()
{
    server.set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return Check(req, res); });
    // What the library refuses itself: a malformed request (400), a body past
    // the limit (413), an address or a header past its limit (414, 431).
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) Refuse(res, res.status, "refused (HTTP " + std::to_string(res.status) + ")");
    });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        Refuse(res, 500, "the request failed");
    });
    server.Get("/", [this](const httplib::Request&, httplib::Response& res) {
        if (const EmbeddedFile* page = kPanelFiles.Find("index.html")) ServeFile(*page, res);
    });
    for (size_t i = 0; i < kPanelFiles.count; ++i) {
        const EmbeddedFile& file = kPanelFiles.files[i];
        // The library's patterns are regular expressions: the name's dots stand for dots.
        std::string pattern = "/";
        for (const char* c = file.name; *c != 0; ++c) {
            if (*c == '.') pattern += '\\';
            pattern += *c;
        }
        server.Get(pattern, [this, &file](const httplib::Request&, httplib::Response& res) { ServeFile(file, res); });
    }
    server.Get(kEventsPath, [this](const httplib::Request&, httplib::Response& res) { ServeEvents(res); });
    server.Post(kCommandPath, [this](const httplib::Request& req, httplib::Response& res) { ServeCommand(req, res); });
}

// Every request passes here before it is routed: the connection limit, the
// Host, the method and the token.
httplib::Server::HandlerResponse Panel::Impl::Check(const httplib::Request& req, httplib::Response& res)
{
    using R = httplib::Server::HandlerResponse;
    if (t_overflow) {
        Refuse(res, 503, "too many connections to the control panel at once");
        res.set_header("Connection", "close");
        return R::Handled;
    }
    const std::string host = Lower(req.get_header_value("Host"));
    const std::string suffix = ":" + std::to_string(port);
    const bool defaultPort = port == 80;
    if (!(host == "127.0.0.1" + suffix || host == "localhost" + suffix ||
          (defaultPort && (host == "127.0.0.1" || host == "localhost")))) {
        Refuse(res, 403, "the Host header must be 127.0.0.1" + suffix + " or localhost" + suffix);
        return R::Handled;
    }
    const bool post = req.path == kCommandPath;
    const bool get = req.path == "/" || req.path == kEventsPath ||
                     (req.path.size() > 1 && req.path != "/index.html" && kPanelFiles.Find(req.path.substr(1)));
    if (!post && !get) {
        Refuse(res, 404, "no such page");
        return R::Handled;
    }
    if (req.method != (post ? "POST" : "GET")) {
        res.set_header("Allow", post ? "POST" : "GET");
        Refuse(res, 405, post ? "commands are sent by POST" : "this page is read by GET");
        return R::Handled;
    }
    // A POST takes the token in its header only: a page of another site can
    // send a form or a simple request there, but never with that header.
    const std::string given = post ? req.get_header_value(kTokenHeader) : req.get_param_value("token");
    if (!SameToken(given, token)) {
        Refuse(res, 401, given.empty() ? "the panel's token is missing" : "wrong token");
        return R::Handled;
    }
    return R::Unhandled;
}

void Panel::Impl::ServeFile(const EmbeddedFile& file, httplib::Response& res)
{
    std::string body(file.text());
    if (std::string(file.name) == "index.html") {
        // The page loads its other files with the token, as every request needs it.
        const std::string mark = "{{TOKEN}}";
        for (size_t at = body.find(mark); at != std::string::npos; at = body.find(mark, at + token.size()))
            body.replace(at, mark.size(), token);
    }
    res.set_content(body, ContentType(file.name));
}

std::string Panel::Impl::StateJson() const
{
    const EmulatorState s = emulator.State();
    Json j = {{"fps", s.model.fps},
              {"serverState", s.model.serverState},
              {"connectType", s.model.connectType},
              {"wireVersion", s.model.wireVersion},
              {"greeting", s.model.greeting},
              {"periodic", s.model.periodic},
              {"down", s.down},
              {"stalled", s.stalled},
              {"playing", s.playing},
              {"speed", s.speed},
              {"loop", s.loop}};
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::shared_ptr<Stream> Panel::Impl::OpenStream()
{
    auto stream = std::make_shared<Stream>();
    {
        std::lock_guard<std::mutex> lock(streamsMutex);
        stream->id = nextStream++;
        // The page opened longest ago gives up its place (it is told, and
        // does not come back by itself): a page closed without a word holds
        // none for long.
        while (streams.size() >= options.pages) {
            streams.front()->evicted = true;
            streams.pop_front();
        }
        streams.push_back(stream);
    }
    feed.Wake();
    return stream;
}

void Panel::Impl::CloseStream(const std::shared_ptr<Stream>& stream)
{
    std::lock_guard<std::mutex> lock(streamsMutex);
    streams.remove(stream);
}

// Server-sent events: first the snapshot a page starts from, then every
// entry of the feed as it comes, and the emulator's state when a line may
// have changed it.
void Panel::Impl::ServeEvents(httplib::Response& res)
{
    struct Cursor {
        bool started = false;
        uint64_t seq = 0;
        std::string state;
    };
    auto stream = OpenStream();
    auto cursor = std::make_shared<Cursor>();
    res.set_header("X-Accel-Buffering", "no");
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, stream, cursor](size_t, httplib::DataSink& sink) {
            std::string out;
            if (!cursor->started) {
                cursor->started = true;
                cursor->state = StateJson();
                Json names = Json::array();
                for (const std::string& name : SampleRecordings()) names.push_back(name);
                const std::string extra = "\"state\":" + cursor->state + ",\"recordings\":" + names.dump() +
                                          ",\"panel\":{\"pages\":" + std::to_string(options.pages) + "}";
                out = "retry: 2000\nevent: snapshot\ndata: " + feed.Snapshot(extra, &cursor->seq) + "\n\n";
                return sink.write(out.data(), out.size());
            }
            std::vector<PanelFeed::Entry> entries;
            const auto waited = feed.WaitAfter(
                cursor->seq, [&] { return stream->evicted.load(); }, &entries);
            if (waited != PanelFeed::kEntries) {
                // Closed: the emulator ends. Behind: the page starts over from a snapshot.
                if (waited == PanelFeed::kStopped) out = "event: evicted\ndata: {}\n\n";
                if (waited == PanelFeed::kBehind) out = "event: reset\ndata: {}\n\n";
                if (!out.empty()) sink.write(out.data(), out.size());
                sink.done();
                return true;
            }
            bool lines = false;
            for (const PanelFeed::Entry& e : entries) {
                out += "id: " + std::to_string(e.seq) + "\nevent: " + e.event + "\ndata: " + e.data + "\n\n";
                cursor->seq = e.seq;
                lines = lines || e.event[0] == 'l';
            }
            if (lines) {
                std::string state = StateJson();
                if (state != cursor->state) {
                    out += "event: state\ndata: " + state + "\n\n";
                    cursor->state = std::move(state);
                }
            }
            return sink.write(out.data(), out.size());
        },
        [this, stream](bool) { CloseStream(stream); });
}

void Panel::Impl::ServeCommand(const httplib::Request& req, httplib::Response& res)
{
    std::string line = req.body;
    if (line.size() >= 1 && line.back() == '\n') line.pop_back();
    if (line.size() >= 1 && line.back() == '\r') line.pop_back();
    if (line.find_first_of("\r\n") != std::string::npos) return Refuse(res, 400, "one command a request");
    std::string ignored;
    const auto parsed = ParseScriptLine(line, &ignored);
    if (parsed && parsed->kind == ScriptCommand::kNothing) return Refuse(res, 400, "no command (blank or a comment)");

    auto slot = std::make_shared<AnswerSlot>();
    auto hub = answers;
    const bool queued = emulator.Submit(line, [hub, slot](const std::string& text) {
        {
            std::lock_guard<std::mutex> lock(hub->mutex);
            slot->done = true;
            slot->text = text;
        }
        hub->changed.notify_all();
    });
    if (!queued) return Refuse(res, 503, "the panel's commands are queued up: try again once they have run");
    std::unique_lock<std::mutex> lock(hub->mutex);
    hub->changed.wait_for(lock, std::chrono::milliseconds(options.answerWaitMs),
                          [&] { return slot->done || hub->closing; });
    if (slot->done) {
        res.set_content(slot->text, "application/json");
        return;
    }
    // The command waits behind a long one of the panel's (down, sleep, wait-client):
    // its answer follows on the event stream.
    res.status = 202;
    res.set_content(Json{{"event", "queued"}, {"command", line}}.dump(-1, ' ', false, Json::error_handler_t::replace),
                    "application/json");
}

}  // namespace olun::emu

#include "emulator/panel/panel.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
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

using Clock = std::chrono::steady_clock;

// The status of the last response written on this thread.
thread_local int t_status = 0;

// The most a request's head (its line and headers) may take; past it 431.
constexpr size_t kLongestHead = 16 * 1024;

// A connection between two of its requests.
struct Connection {
    int sock = -1;
    std::string bytes;           // read and not yet taken: the start of the next request
    Clock::time_point deadline;  // for the next request's head to be in whole
    int served = 0;              // requests answered on it
};

bool HeadIsIn(const std::string& bytes) { return bytes.find("\r\n\r\n") != std::string::npos; }

void CloseSocket(int sock)
{
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
}

// Answers and closes a connection without waiting on it: the few bytes fit
// in the socket's buffer, or the peer does not get them.
void AnswerAndClose(int sock, int status, const char* reason, const std::string& text)
{
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                               "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\n"
                               "X-Content-Type-Options: nosniff\r\nContent-Type: text/plain; charset=utf-8\r\n"
                               "Content-Length: " +
                               std::to_string(text.size() + 1) + "\r\nConnection: close\r\n\r\n" + text + "\n";
    (void)!send(sock, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    CloseSocket(sock);
}

// Who serves the connections. The listening thread only accepts them and
// hands each over. The reception thread waits on all the connections that
// have not sent a whole head yet at once (poll) and reads what they send;
// only a connection whose head is in whole goes to one of a fixed pool of
// request threads, and back to the reception once answered. So a connection
// that sends nothing or trickles holds no request thread, only one of the
// `idle` places, for `headMs` at most: the one that has waited longest gives
// up its place to a new one. Past `waiting` heads in whole that wait for a
// request thread, a connection is answered 503.
//
// The library hands this queue each connection it accepts as a job, which
// this runs at once on the listening thread: the job only passes the socket
// on (PanelServer::process_and_close_socket).
class Connections final : public httplib::TaskQueue {
public:
    // Serves the request whose head `connection` holds, on a request thread;
    // true when the connection goes on to its next request.
    using Serve = std::function<bool(Connection& connection)>;

    Connections(const PanelOptions& o, Serve serve)
        : serve_(std::move(serve)), waiting_(o.waiting), idle_(o.idle), head_(o.headMs), wake_(eventfd(0, EFD_CLOEXEC))
    {
        reception_ = std::thread([this] { Receive(); });
        for (size_t i = 0; i < o.threads; ++i) workers_.emplace_back([this] { Work(); });
    }

    ~Connections() override
    {
        if (wake_ >= 0) ::close(wake_);
    }

    void enqueue(std::function<void()> job) override { job(); }

    // Listening thread: a new connection.
    void Take(int sock)
    {
        int dropped = -1;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) {
                dropped = sock;
            } else {
                incoming_.push_back(Connection{sock, {}, Clock::now() + head_, 0});
                // Faster than the reception takes them: the oldest gives way.
                if (incoming_.size() > idle_) {
                    dropped = incoming_.front().sock;
                    incoming_.pop_front();
                }
            }
        }
        if (dropped >= 0) CloseSocket(dropped);
        Wake();
    }

    void shutdown() override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        ready_changed_.notify_all();
        Wake();
        if (reception_.joinable()) reception_.join();
        for (std::thread& t : workers_) t.join();
        workers_.clear();
        for (Connection& c : incoming_) CloseSocket(c.sock);
        for (Connection& c : ready_) CloseSocket(c.sock);
        incoming_.clear();
        ready_.clear();
    }

private:
    enum Got { kMore, kHead, kTooLong, kGone };

    void Wake()
    {
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    // What has come of the connection's head, read without waiting.
    static Got Read(Connection& c)
    {
        for (;;) {
            if (HeadIsIn(c.bytes)) return kHead;
            if (c.bytes.size() >= kLongestHead) return kTooLong;
            char buffer[4096];
            const ssize_t n = recv(c.sock, buffer, std::min(sizeof buffer, kLongestHead - c.bytes.size()),
                                   MSG_DONTWAIT);
            if (n > 0) {
                c.bytes.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return kMore;
            return kGone;
        }
    }

    // Reception thread: what became of a connection that was read; false
    // when it has left the reception.
    bool Passed(Connection& c, Got got)
    {
        switch (got) {
        case kMore: return false;
        case kTooLong:
            AnswerAndClose(c.sock, 431, "Request Header Fields Too Large", "the request's head is too long");
            return true;
        case kGone: CloseSocket(c.sock); return true;
        case kHead: break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (ready_.size() < waiting_) {
                ready_.push_back(std::move(c));
                ready_changed_.notify_one();
                return true;
            }
        }
        AnswerAndClose(c.sock, 503, "Service Unavailable", "too many connections to the control panel at once");
        return true;
    }

    void Receive()
    {
        std::vector<Connection> open;  // waiting for their heads
        std::vector<pollfd> fds;
        for (;;) {
            // What the last poll saw (fds[0] is the wake-up).
            std::vector<Connection> still;
            for (size_t i = 0; i < open.size(); ++i) {
                const bool ready = i + 1 < fds.size() && fds[i + 1].revents != 0;
                if (!ready || !Passed(open[i], Read(open[i]))) still.push_back(std::move(open[i]));
            }
            open.swap(still);
            std::deque<Connection> arrived;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stop_) break;
                arrived.swap(incoming_);
            }
            // A connection's first bytes often come with it.
            for (Connection& c : arrived)
                if (!Passed(c, Read(c))) open.push_back(std::move(c));
            const Clock::time_point now = Clock::now();
            for (size_t i = 0; i < open.size();) {
                if (open[i].deadline <= now) {
                    CloseSocket(open[i].sock);
                    open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
                } else {
                    ++i;
                }
            }
            while (open.size() > idle_) {
                auto oldest = std::min_element(open.begin(), open.end(), [](const Connection& a, const Connection& b) {
                    return a.deadline < b.deadline;
                });
                CloseSocket(oldest->sock);
                open.erase(oldest);
            }

            fds.assign(1, pollfd{wake_, POLLIN, 0});
            Clock::time_point first = Clock::time_point::max();
            for (const Connection& c : open) {
                fds.push_back(pollfd{c.sock, POLLIN, 0});
                first = std::min(first, c.deadline);
            }
            int timeout = -1;
            if (!open.empty()) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
                timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 60000));
            }
            if (poll(fds.data(), fds.size(), timeout) < 0) {
                for (pollfd& p : fds) p.revents = 0;
            }
            if (fds[0].revents != 0) {
                uint64_t count;
                (void)!::read(wake_, &count, sizeof count);
            }
        }
        for (Connection& c : open) CloseSocket(c.sock);
    }

    void Work()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ready_changed_.wait(lock, [&] { return stop_ || !ready_.empty(); });
            if (stop_) return;
            Connection c = std::move(ready_.front());
            ready_.pop_front();
            lock.unlock();
            const bool again = serve_(c);
            lock.lock();
            if (again && !stop_) {
                c.deadline = Clock::now() + head_;
                incoming_.push_back(std::move(c));
                Wake();
            } else {
                CloseSocket(c.sock);
            }
        }
    }

    const Serve serve_;
    const size_t waiting_;
    const size_t idle_;
    const std::chrono::milliseconds head_;
    const int wake_;  // an eventfd: a connection came, or the end
    std::mutex mutex_;
    std::condition_variable ready_changed_;
    bool stop_ = false;
    std::deque<Connection> incoming_;  // new and answered ones, for the reception
    std::deque<Connection> ready_;     // heads in whole, for the request threads
    std::thread reception_;
    std::vector<std::thread> workers_;
};

// One connection's bytes, read for the library within bounds: each request
// may take `budget` more bytes (its body) and must be in within `deadline`
// of its start, however it trickles in; past either the read fails and the
// library answers 400. (The library bounds the length of a line and of a
// body, not the time.)
class BoundedStream final : public httplib::Stream {
public:
    // `bytes`: what was read of the connection already.
    BoundedStream(int sock, int readMs, int writeMs, std::string bytes)
        : sock_(sock), readMs_(readMs), writeMs_(writeMs), buffer_(std::move(bytes))
    {
    }

    void Begin(size_t budget, std::chrono::milliseconds deadline)
    {
        budget_ = budget;
        deadline_ = Clock::now() + deadline;
    }

    // What was read and not taken.
    std::string Rest() const { return buffer_.substr(start_); }

    bool is_readable() const override
    {
        if (start_ < buffer_.size()) return true;
        return Poll(POLLIN, ReadWait()) > 0;
    }
    bool is_writable() const override { return Poll(POLLOUT, writeMs_) > 0; }

    ssize_t read(char* ptr, size_t size) override
    {
        if (size == 0) return 0;
        if (start_ == buffer_.size()) {
            if (budget_ == 0 || Poll(POLLIN, ReadWait()) <= 0) return -1;
            char chunk[4096];
            const ssize_t n = recv(sock_, chunk, std::min(sizeof chunk, budget_), 0);
            if (n <= 0) return n;
            buffer_.assign(chunk, static_cast<size_t>(n));
            start_ = 0;
            budget_ -= buffer_.size();
        }
        const size_t n = std::min(size, buffer_.size() - start_);
        memcpy(ptr, buffer_.data() + start_, n);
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
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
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
    Clock::time_point deadline_;
    std::string buffer_;
    size_t start_ = 0;
};

// The library's server, with each request served by this file's own code
// over a BoundedStream (Serve) and the connections kept by Connections.
class PanelServer final : public httplib::Server {
public:
    struct Limits {
        size_t budget;                       // bytes a request may take
        std::chrono::milliseconds deadline;  // for a request to come in whole
        int readMs;
        int writeMs;
        int keepAliveRequests;
    };
    Limits limits{};
    // Takes each connection the listening thread accepts.
    std::function<void(int sock)> take;

    // A request thread's part of Connections::Serve.
    bool Serve(Connection& c)
    {
        const size_t held = c.bytes.size();
        BoundedStream stream(c.sock, limits.readMs, limits.writeMs, std::move(c.bytes));
        stream.Begin(held < limits.budget ? limits.budget - held : 0, limits.deadline);
        const bool last = ++c.served >= limits.keepAliveRequests;
        bool closed = false;
        t_status = 0;
        // After a refusal the connection ends too: whatever sent it is not the page.
        if (!process_request(stream, last, closed, nullptr) || closed || last || t_status >= 400 || !is_running())
            return false;
        c.bytes = stream.Rest();
        return true;
    }

private:
    bool process_and_close_socket(socket_t sock) override
    {
        take(sock);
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
    d.server.limits = {d.options.maxBody + kLongestHead, std::chrono::milliseconds(10000), 5000, 5000, 100};
    // What the answers' Keep-Alive header tells.
    d.server.set_keep_alive_timeout(std::max(1, d.options.headMs / 1000));
    d.server.set_keep_alive_max_count(static_cast<size_t>(d.server.limits.keepAliveRequests));
    d.server.new_task_queue = [&d] {
        auto* connections = new Connections(d.options, [&d](Connection& c) { return d.server.Serve(c); });
        d.server.take = [connections](int sock) { connections->Take(sock); };
        return connections;
    };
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

// Every request passes here before it is routed (and before its body is
// read): the Host, the method and the token.
httplib::Server::HandlerResponse Panel::Impl::Check(const httplib::Request& req, httplib::Response& res)
{
    using R = httplib::Server::HandlerResponse;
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

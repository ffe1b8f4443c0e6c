#include "emulator/panel/http_server.h"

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

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>

namespace olun::emu {
namespace {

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
// on (BoundedServer::process_and_close_socket).
class Connections final : public httplib::TaskQueue {
public:
    // Serves the request whose head `connection` holds, on a request thread;
    // true when the connection goes on to its next request.
    using Serve = std::function<bool(Connection& connection)>;

    Connections(const HttpServerOptions& o, Serve serve)
        : serve_(std::move(serve)), name_(o.name), waiting_(o.waiting), idle_(o.idle), head_(o.headMs),
          wake_(eventfd(0, EFD_CLOEXEC))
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
        AnswerAndClose(c.sock, 503, "Service Unavailable", "too many connections to " + name_ + " at once");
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
    const std::string name_;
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
class BoundedServer final : public httplib::Server {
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
        // After a refusal the connection ends too: whatever sent it is not the page it serves.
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

}  // namespace

void Refuse(httplib::Response& res, int status, const std::string& why)
{
    res.status = status;
    res.set_content(why + "\n", "text/plain; charset=utf-8");
}

bool SameToken(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    unsigned char differ = 0;
    for (size_t i = 0; i < a.size(); ++i) differ |= static_cast<unsigned char>(a[i] ^ b[i]);
    return differ == 0;
}

struct LoopbackHttpServer::Impl {
    explicit Impl(HttpServerOptions o) : options(std::move(o)), token(NewToken()) {}

    void Add(const char* method, const std::string& path, Handler handler, const std::string& otherMethods);
    httplib::Server::HandlerResponse Check(const httplib::Request& req, httplib::Response& res) const;

    // What a path is served by: its one method, and what the others are told.
    struct Route {
        const char* method;
        std::string otherMethods;
    };

    const HttpServerOptions options;
    const std::string token;
    int port = 0;
    BoundedServer server;
    std::thread listener;
    std::map<std::string, Route> routes;
};

LoopbackHttpServer::LoopbackHttpServer(HttpServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

LoopbackHttpServer::~LoopbackHttpServer() { Stop(); }

void LoopbackHttpServer::Impl::Add(const char* method, const std::string& path, Handler handler,
                                   const std::string& otherMethods)
{
    routes[path] = Route{method, otherMethods};
    // The library's patterns are regular expressions: the path stands for itself.
    std::string pattern;
    for (char c : path) {
        if (strchr("\\^$.|?*+()[]{}", c) != nullptr) pattern += '\\';
        pattern += c;
    }
    if (method[0] == 'G')
        server.Get(pattern, std::move(handler));
    else
        server.Post(pattern, std::move(handler));
}

void LoopbackHttpServer::Get(const std::string& path, Handler handler, const std::string& otherMethods)
{
    impl_->Add("GET", path, std::move(handler), otherMethods);
}

void LoopbackHttpServer::Post(const std::string& path, Handler handler, const std::string& otherMethods)
{
    impl_->Add("POST", path, std::move(handler), otherMethods);
}

int LoopbackHttpServer::Port() const { return impl_->port; }

const std::string& LoopbackHttpServer::Token() const { return impl_->token; }

bool LoopbackHttpServer::Bind()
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
    d.server.set_pre_routing_handler(
        [&d](const httplib::Request& req, httplib::Response& res) { return d.Check(req, res); });
    // What the library refuses itself: a malformed request (400), a body past
    // the limit (413), an address or a header past its limit (414, 431).
    d.server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) Refuse(res, res.status, "refused (HTTP " + std::to_string(res.status) + ")");
    });
    d.server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        Refuse(res, 500, "the request failed");
    });
    if (d.options.port == 0) {
        d.port = d.server.bind_to_any_port("127.0.0.1");
        return d.port > 0;
    }
    if (!d.server.bind_to_port("127.0.0.1", d.options.port)) return false;
    d.port = d.options.port;
    return true;
}

bool LoopbackHttpServer::Start()
{
    try {
        impl_->listener = std::thread([this] { impl_->server.listen_after_bind(); });
    } catch (...) {
        return false;
    }
    return true;
}

void LoopbackHttpServer::Stop()
{
    Impl& d = *impl_;
    if (d.listener.joinable()) {
        d.server.stop();
        d.listener.join();
    }
}

// Every request passes here before it is routed (and before its body is
// read): the Host, the path and its method, and the token.
httplib::Server::HandlerResponse LoopbackHttpServer::Impl::Check(const httplib::Request& req,
                                                                 httplib::Response& res) const
{
    using R = httplib::Server::HandlerResponse;
    const std::string host = Lower(req.get_header_value("Host"));
    std::string suffix(1, ':');
    suffix += std::to_string(port);
    const bool defaultPort = port == 80;
    if (!(host == "127.0.0.1" + suffix || host == "localhost" + suffix ||
          (defaultPort && (host == "127.0.0.1" || host == "localhost")))) {
        Refuse(res, 403, "the Host header must be 127.0.0.1" + suffix + " or localhost" + suffix);
        return R::Handled;
    }
    const auto route = routes.find(req.path);
    if (route == routes.end()) {
        Refuse(res, 404, "no such page");
        return R::Handled;
    }
    const bool post = std::string(route->second.method) == "POST";
    if (req.method != route->second.method) {
        res.set_header("Allow", route->second.method);
        Refuse(res, 405, route->second.otherMethods);
        return R::Handled;
    }
    // A POST takes the token in its header only: a page of another site can
    // send a form or a simple request there, but never with that header.
    const std::string given = post ? req.get_header_value(options.tokenHeader) : req.get_param_value("token");
    if (!SameToken(given, token)) {
        Refuse(res, 401, given.empty() ? options.tokenName + " is missing" : "wrong token");
        return R::Handled;
    }
    return R::Unhandled;
}

}  // namespace olun::emu

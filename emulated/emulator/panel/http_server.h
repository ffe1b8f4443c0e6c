// A small HTTP server on the loopback interface (cpp-httplib underneath),
// made to hold against any program on the machine and any web page the
// developer opens, since both can reach a port on 127.0.0.1:
// - it listens on 127.0.0.1 alone;
// - every request carries the server's token (a random one of 128 bits), in
//   the query (?token=) of a GET and in a header of its options of a POST,
//   compared in constant time;
// - the Host header must be 127.0.0.1:PORT or localhost:PORT, so that a
//   name of another site that is made to lead here (DNS rebinding) is
//   refused;
// - no CORS headers, so a page of another origin cannot read an answer nor
//   send the token header;
// - it serves the paths it is given, each by the one method it is given for
//   (404, 405), checked before a body is read;
// - bodies, addresses and headers are bounded, and so is the time they take;
// - a connection holds a request thread only once its request's head is in
//   whole, so that idle or trickling ones (a browser opens some ahead of
//   need) cannot keep the other requests waiting; those waiting for their
//   head are bounded in time and number, and so are the requests served or
//   waiting for a thread (past them: 503);
// - a request it refuses gets a 4xx, and it goes on serving.
// What a path serves is its handler's; the server knows nothing else of it.
//
// Threads: a listening thread, a reception thread that reads the heads of
// requests, and a fixed pool of request threads, all its own; the handlers
// run on the request threads. The routes, Bind, Start and Stop from one
// thread.
#ifndef OLUN_EMULATED_EMULATOR_PANEL_HTTP_SERVER_H
#define OLUN_EMULATED_EMULATOR_PANEL_HTTP_SERVER_H

#include <stddef.h>

#include <functional>
#include <memory>
#include <string>

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace olun::emu {

struct HttpServerOptions {
    int port = 0;         // 0: a free one
    size_t threads = 12;  // requests served at once
    size_t waiting = 32;  // requests in whole that wait for a thread; past them 503
    // Connections that wait for their next request (its head: line and
    // headers); past them the one that has waited longest is closed.
    size_t idle = 128;
    int headMs = 3000;        // for a head to come in whole, from the connection's start or last answer
    size_t maxBody = 65536;   // bytes of a request's body; past it 413
    std::string tokenHeader;  // where a POST carries the token
    // What its refusals call it ("too many connections to NAME at once") and
    // its token ("TOKEN is missing").
    std::string name = "the server";
    std::string tokenName = "the token";
};

class LoopbackHttpServer {
public:
    using Handler = std::function<void(const httplib::Request& request, httplib::Response& response)>;

    explicit LoopbackHttpServer(HttpServerOptions options);
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // Before Bind: `path` (as it is, not a pattern) is served by `handler`,
    // by GET or by POST alone; a request of another method is answered 405
    // with `otherMethods`.
    void Get(const std::string& path, Handler handler, const std::string& otherMethods);
    void Post(const std::string& path, Handler handler, const std::string& otherMethods);

    // Listens on 127.0.0.1 (the port chosen when 0); false when it cannot.
    bool Bind();
    int Port() const;
    // What every request carries, new at each start.
    const std::string& Token() const;
    // Serves on threads of its own; false when none could be made.
    bool Start();
    // Stops serving and waits for its threads, and so for the handlers that
    // run: what they wait for is to end first.
    void Stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Answers `response` with `status` and `why` as plain text.
void Refuse(httplib::Response& response, int status, const std::string& why);

// Whether two texts are equal, in a time that depends on their lengths alone.
bool SameToken(const std::string& a, const std::string& b);

}  // namespace olun::emu

#endif

// The emulator's control panel: a web page on the loopback interface that
// shows what the emulator prints and sends (panel_feed.h) as it happens and
// sends it the commands of its own language.
//
// Safe by default, since any program and any web page the developer opens
// can reach a port on 127.0.0.1:
// - it listens on 127.0.0.1 alone;
// - every request carries the panel's token (a random one of 128 bits), in
//   the query (?token=) of a GET and in the X-Olun-Token header of a POST,
//   compared in constant time; the page keeps it from its address;
// - the Host header must be 127.0.0.1:PORT or localhost:PORT, so that a
//   name of another site that is made to lead here (DNS rebinding) is
//   refused;
// - no CORS headers, so a page of another origin cannot read an answer nor
//   send the token header;
// - what changes the emulator is a POST, never a GET; a play it sends reads
//   recordings only and shows nothing of a file that is not one
//   (emulator.h), so that the token is no way to read the user's files;
// - bodies, addresses and headers are bounded, and so is the time they take;
// - a connection holds a request thread only once its request's head is in
//   whole, so that idle or trickling ones (a browser opens some ahead of
//   need) cannot keep the page's requests waiting; those waiting for their
//   head are bounded in time and number, and so are the requests served or
//   waiting for a thread (past them: 503) and the pages streaming at once (a
//   new one takes the place of the oldest);
// - a request it refuses gets a 4xx, and it goes on serving.
//
// Threads: a listening thread, a reception thread that reads the heads of
// requests, and a fixed pool of request threads, all its own; Bind, Start
// and Stop from one thread.
#ifndef OLUN_EMULATED_EMULATOR_PANEL_PANEL_H
#define OLUN_EMULATED_EMULATOR_PANEL_PANEL_H

#include <stddef.h>

#include <memory>
#include <string>

#include "emulator/embedded.h"
#include "emulator/emulator.h"
#include "emulator/panel/panel_feed.h"

namespace olun::emu {

struct PanelOptions {
    int port = 0;         // 0: a free one
    size_t threads = 12;  // requests served at once
    size_t waiting = 32;  // requests in whole that wait for a thread; past them 503
    // Connections that wait for their next request (its head: line and
    // headers); past them the one that has waited longest is closed.
    size_t idle = 128;
    int headMs = 3000;        // for a head to come in whole, from the connection's start or last answer
    size_t pages = 4;         // live streams at once
    size_t maxBody = 65536;   // bytes of a request's body; past it 413
    int answerWaitMs = 5000;  // a command's answer in the POST's response; later, 202
};

// The page's files (emulated/emulator/panel/web/ and uPlot), built in.
extern const EmbeddedFiles kPanelFiles;

class Panel {
public:
    // `emulator` and `feed` outlive the panel.
    Panel(PanelOptions options, Emulator& emulator, PanelFeed& feed);
    ~Panel();
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    // Listens on 127.0.0.1 (the port chosen when 0); false with `*error`.
    bool Bind(std::string* error);
    // http://127.0.0.1:PORT/?token=TOKEN, after Bind.
    std::string Url() const;
    // Serves on threads of its own; false with `*error`.
    bool Start(std::string* error);
    // Ends the pages' streams and the waits for answers, stops serving and
    // waits for its threads.
    void Stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// Whether two texts are equal, in a time that depends on their lengths alone.
bool SameToken(const std::string& a, const std::string& b);

}  // namespace olun::emu

#endif

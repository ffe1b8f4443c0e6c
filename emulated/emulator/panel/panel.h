// The emulator's control panel: a web page on the loopback interface that
// shows what the emulator prints and sends (panel_feed.h) as it happens and
// sends it the commands of its own language. Its routes, served by a
// LoopbackHttpServer (http_server.h), which holds them against any program
// and any web page the developer opens (Host, token, bounds, threads):
// - GET / (the page, with the token in it, which the page keeps from its
//   address and sends with each of its requests) and GET of the page's
//   other files;
// - GET /events, a page's live stream (page_events.h): at most `pages` at
//   once, a new one takes the place of the oldest;
// - POST /api/command, one command, answered with its ack or error line
//   (page_events.h). What changes the emulator is a POST, never a GET; a
//   play it sends reads recordings only and shows nothing of a file that
//   is not one (emulator.h), so that the token is no way to read the
//   user's files.
//
// Threads: the server's; Bind, Start and Stop from one thread.
#ifndef OLUN_EMULATED_EMULATOR_PANEL_PANEL_H
#define OLUN_EMULATED_EMULATOR_PANEL_PANEL_H

#include <stddef.h>

#include <memory>
#include <string>

#include "emulator/embedded.h"
#include "emulator/emulator.h"
#include "emulator/panel/http_server.h"
#include "emulator/panel/panel_feed.h"

namespace olun::emu {

struct PanelOptions {
    // Its port, threads and bounds; the panel names its token header and
    // itself in the server's refusals.
    HttpServerOptions http;
    size_t pages = 4;         // live streams at once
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

}  // namespace olun::emu

#endif

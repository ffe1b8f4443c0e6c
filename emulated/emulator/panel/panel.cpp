/*
 * Joins the server, the pages' streams and the command answers, and settles what each path serves.
 * Files come from the built-in set, /events becomes a stream of the feed, and a posted command is
 * checked, then queued on the emulator. Bind registers the routes before it listens, and Start
 * then serves them. The handlers run on the server's threads and use the members of Impl, so Stop
 * has to end those threads before Impl goes.
 */
#include "emulator/panel/panel.h"

#include <httplib.h>

#include "emulator/panel/page_events.h"
#include "emulator/script.h"

namespace olun::emu {
namespace {

constexpr char kTokenHeader[] = "X-Olun-Token";
constexpr char kCommandPath[] = "/api/command";
constexpr char kEventsPath[] = "/events";
constexpr char kReadByGet[] = "this page is read by GET";

HttpServerOptions ServerOptionsOf(const PanelOptions& o)
{
    HttpServerOptions s = o.http;
    s.tokenHeader = kTokenHeader;
    s.name = "the control panel";
    s.tokenName = "the panel's token";
    return s;
}

const char* ContentType(const std::string& name)
{
    auto ends = [&](const char* suffix) {
        const std::string s = suffix;
        // The length is tested first, as the subtraction would wrap for a name shorter than the
        // suffix. For "a.js" and ".js" it compares from 4 - 3 = 1.
        return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    return "text/plain; charset=utf-8";
}

}  // namespace

// Members are destroyed in reverse order, so the streams and answers go before the server whose
// handlers use them. That holds because Panel's destructor calls Stop first.
struct Panel::Impl {
    Impl(PanelOptions o, Emulator& e, PanelFeed& f)
        : options(o), feed(f), server(ServerOptionsOf(o)), streams(f, e, o.pages), answers(e, o.answerWaitMs)
    {
    }

    void Routes();
    void ServeFile(const EmbeddedFile& file, httplib::Response& res);
    void ServeCommand(const httplib::Request& req, httplib::Response& res);

    const PanelOptions options;
    PanelFeed& feed;
    LoopbackHttpServer server;
    PageStreams streams;
    CommandAnswers answers;
};

Panel::Panel(PanelOptions options, Emulator& emulator, PanelFeed& feed)
    : impl_(std::make_unique<Impl>(options, emulator, feed))
{
}

Panel::~Panel() { Stop(); }

std::string Panel::Url() const
{
    return "http://127.0.0.1:" + std::to_string(impl_->server.Port()) + "/?token=" + impl_->server.Token();
}

bool Panel::Bind(std::string* error)
{
    Impl& d = *impl_;
    // The server takes its routes before its own Bind only.
    d.Routes();
    if (d.server.Bind()) return true;
    if (d.options.http.port == 0)
        *error = "the control panel cannot listen on 127.0.0.1";
    else
        *error = "the control panel cannot listen on 127.0.0.1:" + std::to_string(d.options.http.port) +
                 " (in use? --panel 0 picks a free port)";
    return false;
}

bool Panel::Start(std::string* error)
{
    if (impl_->server.Start()) return true;
    *error = "no thread for the control panel";
    return false;
}

void Panel::Stop()
{
    Impl& d = *impl_;
    // Handlers may be asleep in the feed or in a command's wait, and the server's Stop waits for
    // them. Closing both first lets them return; the other way round, Stop would wait on an open
    // stream with no end.
    d.feed.Close();
    d.answers.Close();
    d.server.Stop();
}

// The page at / and at each of its files' names but its own (index.html),
// the live stream, the commands.
void Panel::Impl::Routes()
{
    server.Get(
        "/",
        [this](const httplib::Request&, httplib::Response& res) {
            if (const EmbeddedFile* page = kPanelFiles.Find("index.html")) ServeFile(*page, res);
        },
        kReadByGet);
    for (size_t i = 0; i < kPanelFiles.count; ++i) {
        // The handler below keeps a reference to this element, which is sound because kPanelFiles
        // is a global and not a local copy.
        const EmbeddedFile& file = kPanelFiles.files[i];
        if (std::string(file.name) == "index.html") continue;
        server.Get(
            std::string("/") + file.name,
            [this, &file](const httplib::Request&, httplib::Response& res) { ServeFile(file, res); }, kReadByGet);
    }
    server.Get(
        kEventsPath, [this](const httplib::Request&, httplib::Response& res) { streams.Serve(res); }, kReadByGet);
    server.Post(
        kCommandPath, [this](const httplib::Request& req, httplib::Response& res) { ServeCommand(req, res); },
        "commands are sent by POST");
}

void Panel::Impl::ServeFile(const EmbeddedFile& file, httplib::Response& res)
{
    std::string body(file.text());
    if (std::string(file.name) == "index.html") {
        // The page loads its other files with the token, as every request needs it.
        const std::string& token = server.Token();
        const std::string mark = "{{TOKEN}}";
        // The search goes on after the token just put in, so the inserted text is not searched
        // again: with a mark at 100 and a token of 32 characters, it resumes at 132.
        for (size_t at = body.find(mark); at != std::string::npos; at = body.find(mark, at + token.size()))
            body.replace(at, mark.size(), token);
    }
    res.set_content(body, ContentType(file.name));
}

void Panel::Impl::ServeCommand(const httplib::Request& req, httplib::Response& res)
{
    std::string line = req.body;
    // Takes off one line end, "\n" or "\r\n", the \n first since it comes last. A body that ends
    // in two newlines still holds one and is refused below.
    if (line.size() >= 1 && line.back() == '\n') line.pop_back();
    if (line.size() >= 1 && line.back() == '\r') line.pop_back();
    if (line.find_first_of("\r\n") != std::string::npos) return Refuse(res, 400, "one command a request");
    std::string ignored;
    // Parsed only to catch lines that hold no command. One that does not parse is passed on to Run
    // as well, and the parser's message is dropped here.
    const auto parsed = ParseScriptLine(line, &ignored);
    if (parsed && parsed->kind == ScriptCommand::kNothing) return Refuse(res, 400, "no command (blank or a comment)");
    answers.Run(line, res);
}

}  // namespace olun::emu

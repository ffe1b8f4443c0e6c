// The emulator's control panel: its feed on its own, then the running
// emulator's panel as a page and a hostile program would use it, over plain
// sockets so that every byte of a request is the test's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "emulator/panel/panel.h"
#include "emulator/panel/panel_feed.h"
#include "emulator_process.h"
#include "link_recorder.h"
#include "os_helpers.h"

namespace olun::emu {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using olun::testing::EmulatorProcess;

// --- the feed ------------------------------------------------------------

TEST(PanelFeed, KeepsWhatAPageOpensWith)
{
    // Thirteen reports follow, five of them Sent. The counts checked below come from this mix, so
    // a report added here shifts them: sequence 13 is one number for each report, and the eight
    // lines are the thirteen less the five sent messages.
    PanelFeed feed;
    feed.Report(event::Connected{Channel::kStatus, 1});
    feed.Report(event::Connected{Channel::kPipe, 2});
    feed.Report(event::Connected{Channel::kPipe, 3});
    // Client 2 leaves and client 3 stays, so the snapshot must drop a client by its id and not by
    // its place in the list.
    feed.Report(event::Disconnected{Channel::kPipe, 2, "closed by the client"});
    feed.Report(event::Refused{Channel::kPipe, std::nullopt, "too many connections"});
    feed.Report(event::Received{Channel::kStatus, 1,
                                wire::BoolValue(wire::MessageType::kCommand, u"EnablePassthrough", true, 0)});
    feed.Report(event::Error{"fps 0", "fps: expected a number from 1 to 1000"});
    feed.Report(event::HelpLine{"Commands (one a line, from --script FILE or standard input; '#' starts a comment):"});
    feed.Report(event::Sent{Channel::kStatus, wire::Status(u"FPS", u"72")});
    feed.Report(event::Sent{Channel::kStatus, wire::Status(u"FPS", u"90")});
    // This text becomes the last value of FPS but adds no point to its chart, which is why the
    // chart holds two points after three FPS messages.
    feed.Report(event::Sent{Channel::kStatus, wire::Status(u"FPS", u"not a number")});
    feed.Report(event::Sent{Channel::kPipe, wire::TextValue(wire::MessageType::kVariable, u"Battery", u"15", 0)});
    feed.Report(event::Sent{Channel::kPipe, wire::BoolValue(wire::MessageType::kVariable, u"Docked", true, 0)});

    uint64_t seq = 0;
    // The first argument is raw JSON text that ends up as members of the snapshot's outer object:
    // "extra":1 comes back as a field beside the feed's own. The sequence number handed back says
    // which entries the snapshot already covers, and is where a stream goes on from.
    const Json snapshot = Json::parse(feed.Snapshot("\"extra\":1", &seq));
    EXPECT_EQ(seq, 13u);
    EXPECT_EQ(snapshot["extra"], 1);
    EXPECT_EQ(snapshot["channels"]["status"]["clients"].size(), 1u);
    ASSERT_EQ(snapshot["channels"]["pipe"]["clients"].size(), 1u);
    EXPECT_EQ(snapshot["channels"]["pipe"]["clients"][0]["id"], 3);
    EXPECT_EQ(snapshot["channels"]["pipe"]["refused"], 1);
    EXPECT_EQ(snapshot["channels"]["pipe"]["lastRefused"], "too many connections");
    ASSERT_EQ(snapshot["timeline"].size(), 1u);
    EXPECT_NE(snapshot["timeline"][0]["text"].get<std::string>().find("EnablePassthrough"), std::string::npos);
    EXPECT_EQ(snapshot["errors"].size(), 2u);  // the refusal and the error line
    EXPECT_EQ(snapshot["lines"].size(), 8u);
    // The charts: numbers only, in order.
    ASSERT_EQ(snapshot["fps"].size(), 2u);
    // A point is an array with the charted value at index 1, so [1][1] is the second point's
    // value, 90.
    EXPECT_EQ(snapshot["fps"][1][1], 90.0);
    ASSERT_EQ(snapshot["battery"].size(), 1u);
    EXPECT_EQ(snapshot["battery"][0][1], 15.0);
    // The last value of each name, of each type.
    std::map<std::string, Json> values;
    for (const Json& v : snapshot["values"]) values[v["name"].get<std::string>()] = v;
    EXPECT_EQ(values["FPS"]["value"], "not a number");
    EXPECT_EQ(values["Docked"]["type"], "bool");
    EXPECT_EQ(values["Docked"]["value"], true);

    // A lone surrogate reaches the page as the emulator writes it (JSON.parse takes it).
    feed.Report(event::Sent{Channel::kStatus, wire::Status(u"HMD Name", std::u16string(u"x\xD800"))});
    EXPECT_NE(feed.Snapshot({}, &seq).find(R"("name":"HMD Name","type":"text","value":"x\ud800")"), std::string::npos);
}

// Walks one stream through the four results of WaitAfter: entries, behind, stopped and closed. The
// sequence number carries over from step to step, so the order of the steps matters.
TEST(PanelFeed, StreamsWaitForEntriesAndStartOverWhenBehind)
{
    FeedLimits limits;
    // Four entries are few enough for the six reports further down to push out some that the
    // stream has not read yet.
    limits.ring.entries = 4;
    PanelFeed feed(limits);
    std::vector<PanelFeed::Entry> entries;
    uint64_t seq = 0;
    feed.Snapshot({}, &seq);

    // A wait ends when an entry comes from another thread.
    std::thread producer([&] { feed.Report(event::Up{}); });
    // It does not matter whether the report comes before or after this wait begins: the wait is
    // for entries later than `seq`, not for the moment of a wake-up.
    ASSERT_EQ(feed.WaitAfter(seq, {}, &entries), PanelFeed::kEntries);
    producer.join();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_STREQ(entries[0].event, "line");
    // The output line travels as a string inside the entry's own JSON, so after one parse its text
    // is still the JSON line as printed.
    EXPECT_EQ(Json::parse(entries[0].data)["text"], R"({"event":"up"})");
    seq = entries.back().seq;

    // Past the ring: the stream starts over from a snapshot.
    for (int i = 0; i < 6; ++i) feed.Report(event::Sent{Channel::kStatus, wire::Status(u"FPS", u"70")});
    // The stream has read up to entry 1 and the six reports are entries 2 to 7. With room for
    // four, 4 to 7 remain, so 2 and 3 are lost to this stream and going on would leave a gap.
    EXPECT_EQ(feed.WaitAfter(seq, {}, &entries), PanelFeed::kBehind);
    // Taking the new position matters for the next step too: nothing is newer than it, so the next
    // wait has no entries to return and can end only by being stopped.
    feed.Snapshot({}, &seq);

    // A stream told to stop, then every stream once the feed closes.
    std::atomic<bool> stop{false};
    // The flag is set before the wake-up, so that a waiter woken by it finds its stop condition
    // true. In the other order it could look too early and go back to sleep.
    std::thread stopper([&] {
        stop = true;
        feed.Wake();
    });
    EXPECT_EQ(feed.WaitAfter(
                  seq, [&] { return stop.load(); }, &entries),
              PanelFeed::kStopped);
    stopper.join();
    std::thread closer([&] { feed.Close(); });
    EXPECT_EQ(feed.WaitAfter(seq, {}, &entries), PanelFeed::kClosed);
    closer.join();
}

// What the feed keeps, and what a page opens with, stays within its bounds
// in bytes however long and however many the texts: a long text is cut (an
// output line stays JSON for the page), and the newest entries are kept.
TEST(PanelFeed, KeepsWithinItsBoundsInBytes)
{
    const FeedLimits limits;
    PanelFeed feed(limits);
    // Reports a variable set by pipe client 1, the kind of event that fills the timeline.
    auto set = [&](const std::string& name, const std::string& value) {
        feed.Report(
            event::Received{Channel::kPipe, 1,
                            wire::TextValue(wire::MessageType::kSet, wire::FromUtf8(name), wire::FromUtf8(value), 0)});
    };
    set("Huge", std::string(1 << 20, 'x'));
    // The same name again, now as sent by the emulator, with a text of 1048576 code units. This is
    // the one whose value is looked up under "Huge" at the end.
    feed.Report(event::Sent{Channel::kPipe,
                            wire::TextValue(wire::MessageType::kVariable, u"Huge", std::u16string(1 << 20, u'x'), 0)});
    // 5120 bytes, over the limit for one text, so each of these is cut and the note after the cut
    // must give 5120 as the full length.
    const std::string big(5 * 1024, 'y');
    // Each round feeds a different store: the set goes to the timeline, the error to the errors,
    // and the status to the last values. 400 rounds of 5 KiB offer about 2 MB to each, so the
    // bounds on the totals are tested as well as the cut of a single text.
    for (int i = 0; i < 400; ++i) {
        const std::string name = "Name" + std::to_string(i);
        set(name, big);
        feed.Report(event::Error{"var " + name + "=" + big, "r"});
        feed.Report(event::Sent{Channel::kStatus, wire::Status(wire::FromUtf8(name), wire::FromUtf8(big))});
    }
    // The sum of the bounds of all the stores. The names' bound counts twice, and so do the chart
    // points, at 16 bytes a point, for the two charts of fps and battery.
    EXPECT_LE(feed.Bytes(), limits.ring.bytes + limits.timeline.bytes + limits.errors.bytes + limits.lines.bytes +
                                2 * limits.names.bytes + 2 * limits.points * 16);
    uint64_t seq = 0;
    const std::string opening = feed.Snapshot({}, &seq);
    // 5 shifted left by 19 is 2621440 bytes.
    EXPECT_LE(opening.size(), 5u << 19) << "2.5 MiB";
    const Json snapshot = Json::parse(opening);

    // What a cut text looks like: the first `limits.text` characters, an ellipsis, then the full
    // length in brackets. The unit is left off because it differs: bytes for the text in an output
    // line, code units for a last value.
    const std::string cut = std::string(limits.text, 'y') + "\u2026 (5120 ";
    ASSERT_FALSE(snapshot["timeline"].empty());
    const std::string newestText = snapshot["timeline"].back()["text"];
    // rfind with position 0 tests only the start of the text, here and below. The comparison is on
    // the text because the parsed object would no longer show the order of the fields.
    EXPECT_EQ(newestText.rfind(R"({"channel":"pipe","op":"set","id":1,"name":"Name399","type":"text","value":"yyy)", 0),
              0u)
        << "the fields in their order";
    // With `false` as the last argument a failed parse gives a discarded value and throws no parse
    // error.
    const Json newest = Json::parse(newestText, nullptr, false);
    EXPECT_EQ(newest.value("name", ""), "Name399");
    EXPECT_EQ(newest.value("value", "").rfind(cut + "bytes in all)", 0), 0u);
    ASSERT_FALSE(snapshot["errors"].empty());
    EXPECT_NE(snapshot["errors"].back()["text"].get<std::string>().find("Name399"), std::string::npos);
    std::map<std::string, std::string> values;
    for (const Json& v : snapshot["values"]) values[v["name"].get<std::string>()] = v["value"].get<std::string>();
    EXPECT_EQ(values["Huge"].rfind(std::string(limits.text, 'x') + "\u2026 (1048576 code units in all)", 0), 0u);
    // The first of the 400 names is still there although the names are past their bound. Unlike
    // the timeline and the errors, where the newest entry must be present, the last values keep
    // the names that came first.
    EXPECT_EQ(values["Name0"].rfind(cut + "code units in all)", 0), 0u);
    EXPECT_LT(values.size(), 400u) << "names past the bound are not kept";

    std::vector<PanelFeed::Entry> entries;
    // Waiting after the last number but one asks for exactly the newest entry, the status of
    // Name399. It shows that the ring kept it whatever it dropped before.
    ASSERT_EQ(feed.WaitAfter(seq - 1, {}, &entries), PanelFeed::kEntries);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_NE(entries[0].data.find("Name399"), std::string::npos);
}

// The pairs differ in the last character, in length with one a prefix of the other, by one being
// empty, and in the first character, so a comparison that stops early or looks at one end only
// would fail one of them.
TEST(PanelToken, ComparesWholeTexts)
{
    EXPECT_TRUE(SameToken("0123abcd", "0123abcd"));
    EXPECT_FALSE(SameToken("0123abcd", "0123abce"));
    EXPECT_FALSE(SameToken("0123abcd", "0123abc"));
    EXPECT_FALSE(SameToken("", "0123abcd"));
    EXPECT_FALSE(SameToken("x123abcd", "0123abcd"));
}

// --- the running panel -----------------------------------------------------

std::string Lower(std::string text)
{
    // tolower is undefined for negative values other than EOF, and a plain char may be negative,
    // hence the cast to unsigned char first.
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// A status of 0 means that no HTTP/1.1 answer came: the connection failed, it closed without a
// word, or the time ran out.
struct Reply {
    int status = 0;
    std::string head;  // the status line and the headers
    std::string body;
};

// Connects to the port on 127.0.0.1. The caller owns the descriptor and closes it; -1 means no
// connection.
int Connect(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string& bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        // send may take only part of the bytes, so the loop goes on from `done`. MSG_NOSIGNAL
        // turns a write to a closed connection into an error return, where SIGPIPE would end the
        // whole test program.
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Reads until the peer closes, or until `until` appears; 10 s at most.
std::string ReadFrom(int fd, const std::string& until = {})
{
    // What is returned may run past `until`, as a read takes whatever has arrived. Those bytes are
    // gone from the socket, so a later call on the same descriptor does not see them again.
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (until.empty() || got.find(until) == std::string::npos) {
        // The time left is worked out anew in each round, so the 10 s cover the whole call and a
        // peer that sends a byte now and then cannot stretch them.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[65536];
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // 0 is a peer that closed, a negative result an error such as a reset. Either way the
        // bytes received so far are returned.
        if (n <= 0) break;
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

Reply Parse(const std::string& raw)
{
    Reply r;
    // Without the blank line, `end` is npos: the whole text becomes the head and the body stays
    // empty.
    const size_t end = raw.find("\r\n\r\n");
    r.head = raw.substr(0, end);
    if (end != std::string::npos) r.body = raw.substr(end + 4);
    // "HTTP/1.1 " is nine characters, so atoi starts at the code and stops at the space after it:
    // "HTTP/1.1 503 ..." gives 503.
    if (raw.rfind("HTTP/1.1 ", 0) == 0) r.status = atoi(raw.c_str() + 9);
    return r;
}

// Sends `request` as it is and reads the whole answer.
Reply Exchange(int port, const std::string& request)
{
    const int fd = Connect(port);
    if (fd < 0) return {};
    // The result is ignored on purpose of the read that follows: a server may refuse a long
    // request and stop reading before all of it is sent, and its answer is still there to read.
    SendAll(fd, request);
    // Reads until the server closes, so a request should ask for "Connection: close"; on a
    // connection kept open this would last the full 10 s.
    const std::string raw = ReadFrom(fd);
    close(fd);
    return Parse(raw);
}

// The requests served at once and those in whole that wait for a thread
// are bounded: past them a request is answered 503 at once, and the one that
// waited is served once a thread is free.
TEST(PanelLimits, ARequestPastTheThreadsAndTheirQueueIsAnswered503)
{
    // The feed and the emulator are declared before the panel that is given them, so they are
    // destroyed after it.
    PanelFeed feed;
    EventSinks none;
    Emulator emulator(EmulatorOptions{}, none);
    PanelOptions options;
    // Two threads, one place in the queue and two pages: two streams fill the threads without one
    // evicting the other, a third request fills the queue, and the fourth has nowhere to go.
    options.http.threads = 2;
    options.http.waiting = 1;
    options.pages = 2;
    Panel panel(options, emulator, feed);
    std::string error;
    ASSERT_TRUE(panel.Bind(&error)) << error;
    ASSERT_TRUE(panel.Start(&error)) << error;
    const std::string url = panel.Url();
    // atoi reads from just after the address and stops at the slash that follows the port.
    const int port = atoi(url.c_str() + strlen("http://127.0.0.1:"));
    // The URL's query, from its question mark on, carries the token, and is reused as it is for
    // both requests.
    const std::string request = "GET /" + url.substr(url.find('?')) +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    const std::string stream = "GET /events" + url.substr(url.find('?')) +
                               " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";

    // Two pages' streams hold both threads.
    std::vector<int> pages;
    for (int i = 0; i < 2; ++i) {
        pages.push_back(Connect(port));
        SendAll(pages.back(), stream);
        // Waiting for the snapshot makes sure that this stream is being served, and so holds its
        // thread, before the test goes on. Without it the next requests could find a thread free.
        ASSERT_NE(ReadFrom(pages.back(), "event: snapshot").find("event: snapshot"), std::string::npos);
    }
    // Of two more requests one waits, the other is refused.
    int two[2];
    pollfd answered[2];
    for (int i = 0; i < 2; ++i) {
        two[i] = Connect(port);
        SendAll(two[i], request);
        answered[i] = pollfd{two[i], POLLIN, 0};
    }
    // poll returns as soon as one of the two is readable and counts those that are. Exactly 1
    // means that the refusal came while the other request was still without an answer.
    ASSERT_EQ(poll(answered, 2, 10000), 1);
    // The two connections may be taken up in either order, so the refused one is told by which of
    // them was answered.
    const int refused = answered[0].revents != 0 ? two[0] : two[1];
    const int waiting = refused == two[0] ? two[1] : two[0];
    const Reply r = Parse(ReadFrom(refused));
    EXPECT_EQ(r.status, 503) << r.head;
    EXPECT_NE(r.body.find("too many connections"), std::string::npos) << r.body;
    // The streams end: the one that waited is served.
    feed.Close();
    EXPECT_EQ(Parse(ReadFrom(waiting)).status, 200);
    for (int fd : pages) close(fd);
    for (int fd : two) close(fd);
    panel.Stop();
}

// Runs an emulator process with its panel for each test and takes the port and the token from the
// line it prints. Requests are built as plain text, so that a test can leave out or change any
// part of them.
class PanelTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(emulator_.ready()) << emulator_.error();
        std::string line;
        // The panel's address is known only once this line is printed, so nothing can connect
        // before it.
        ASSERT_TRUE(emulator_.WaitForLine(R"({"event":"panel","url":"http://127.0.0.1:)", 10s, 0, &line));
        const std::string url = Json::parse(line)["url"];
        port_ = atoi(url.c_str() + strlen("http://127.0.0.1:"));
        // "?token=" is seven characters; the token is the rest of the URL.
        token_ = url.substr(url.find("?token=") + 7);
        ASSERT_EQ(token_.size(), 32u);
        host_ = "127.0.0.1:" + std::to_string(port_);
    }

    // `headers` holds whole header lines, each with its own \r\n, because the \r\n added after
    // them is the blank line that ends the head. The same holds for Post.
    std::string Get(const std::string& target, const std::string& headers = {}) const
    {
        return "GET " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n" + headers + "\r\n";
    }

    std::string Post(const std::string& body, const std::string& headers) const
    {
        // Content-Length is counted from the body, so "fps 77" gives 6 and an empty body 0.
        return "POST /api/command HTTP/1.1\r\nHost: " + host_ +
               "\r\nConnection: close\r\nContent-Type: text/plain\r\n" +
               "Content-Length: " + std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body;
    }

    std::string TokenHeader() const { return "X-Olun-Token: " + token_ + "\r\n"; }
    // `path` must not have a query of its own, since the question mark is added here.
    std::string WithToken(const std::string& path) const { return path + "?token=" + token_; }

    EmulatorProcess emulator_{{"--quiet", "--panel"}};
    int port_ = 0;
    std::string token_;
    std::string host_;
};

// Each rule of the panel's safety, refused with its own 4xx, none with a
// CORS header; the emulator serves on after each.
TEST_F(PanelTest, EveryRequestIsCheckedAndARefusalIsA4xx)
{
    // One character in the middle changes and the length stays the same. Choosing between 'a' and
    // 'b' makes sure that the result differs from the real token whatever stood there.
    std::string wrong = token_;
    wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
    const std::string port = std::to_string(port_);
    struct {
        const char* what;
        std::string request;
        int status;
    } cases[] = {
        {"the page with the token", Get(WithToken("/")), 200},
        {"the page at localhost",
         "GET /?token=" + token_ + " HTTP/1.1\r\nHost: LocalHost:" + port + "\r\nConnection: close\r\n\r\n", 200},
        {"a file of the page", Get(WithToken("/uPlot.iife.min.js")), 200},
        {"the page without the token", Get("/"), 401},
        {"a file without the token", Get("/panel.js"), 401},
        {"the event stream without the token", Get("/events"), 401},
        {"a wrong token of the same length", Get("/?token=" + wrong), 401},
        {"the token in a header of a GET", Get("/", TokenHeader()), 401},
        {"another site's name (DNS rebinding)",
         "GET /?token=" + token_ + " HTTP/1.1\r\nHost: rebind.example:" + port + "\r\nConnection: close\r\n\r\n", 403},
        {"another port", "GET /?token=" + token_ + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\nConnection: close\r\n\r\n", 403},
        {"no Host at all", "GET /?token=" + token_ + " HTTP/1.1\r\nConnection: close\r\n\r\n", 403},
        {"a command by POST with the token header", Post("fps 77", TokenHeader()), 200},
        {"a command by POST with the token in the query only",
         "POST " + WithToken("/api/command") + " HTTP/1.1\r\nHost: " + host_ +
             "\r\nConnection: close\r\nContent-Length: 6\r\n\r\nfps 78",
         401},
        {"a command by POST with a wrong token", Post("fps 79", "X-Olun-Token: " + wrong + "\r\n"), 401},
        {"a command by GET", Get(WithToken("/api/command")), 405},
        {"the page by POST",
         "POST " + WithToken("/") + " HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n" + TokenHeader() +
             "Content-Length: 0\r\n\r\n",
         405},
        {"a preflight from another origin",
         "OPTIONS /api/command HTTP/1.1\r\nHost: " + host_ +
             "\r\nOrigin: http://evil.example\r\nAccess-Control-Request-Method: POST\r\n"
             "Access-Control-Request-Headers: x-olun-token\r\nConnection: close\r\n\r\n",
         405},
        {"a PUT",
         "PUT /api/command HTTP/1.1\r\nHost: " + host_ + "\r\nConnection: close\r\n" + TokenHeader() +
             "Content-Length: 6\r\n\r\nfps 80",
         405},
        {"a page that is not there", Get(WithToken("/etc/passwd")), 404},
        {"a file of the page by another path", Get(WithToken("/../panel.js")), 404},
        {"two commands in one request", Post("fps 81\nfps 82", TokenHeader()), 400},
        {"no command", Post("", TokenHeader()), 400},
        {"a comment", Post("# nothing", TokenHeader()), 400},
        {"a request line that is no HTTP", "HELLO THERE\r\n\r\n", 400},
        {"a body past 64 KiB", Post(std::string(70000, 'x'), TokenHeader()), 413},
        {"an address past 8 KiB", Get("/?token=" + token_ + "&pad=" + std::string(9000, 'p')), 414},
    };
    for (const auto& c : cases) {
        const Reply r = Exchange(port_, c.request);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.head << "\n" << r.body;
        // Header names are case-insensitive, so the head is put in lower case before the search.
        EXPECT_EQ(Lower(r.head).find("access-control-"), std::string::npos) << c.what << ": " << r.head;
    }
    // Only the POST with the header ran.
    EXPECT_TRUE(emulator_.WaitForLine(R"({"event":"ack","command":"fps 77"})"));
    // Every request above has been answered by now, and the ack of "fps 77" is in the output. The
    // numbers 78 to 82 were each used in one refused request only, so a line that names one tells
    // which request ran.
    for (const std::string& line : emulator_.Lines())
        for (const char* refused : {"fps 78", "fps 79", "fps 80", "fps 81", "fps 82"})
            EXPECT_EQ(line.find(refused), std::string::npos) << line;
    EXPECT_EQ(Exchange(port_, Get(WithToken("/"))).status, 200) << "the panel serves on";
}

// A head past its bound is refused; connections that send nothing or only
// part of a head, more of them than it has places for, hold no request
// thread: the page's requests and its live stream are served beside them,
// and a connection whose head has not come in time is closed.
TEST_F(PanelTest, LongHeadsAndIdleOrTricklingConnectionsDoNotHoldItUp)
{
    {
        const int fd = Connect(port_);
        ASSERT_GE(fd, 0);
        // The head is never ended by a blank line: 2000 headers of some 117 bytes, about 235 kB,
        // with none after them. The 431 therefore has to come from the size, before the head is
        // complete.
        std::string flood = "GET /?token=" + token_ + " HTTP/1.1\r\nHost: " + host_ + "\r\n";
        for (int i = 0; i < 2000; ++i)
            flood += "X-Padding-" + std::to_string(i) + ": " + std::string(100, 'p') + "\r\n";
        SendAll(fd, flood);  // the server stops reading, so some of it may not go out
        const Reply r = Parse(ReadFrom(fd));
        EXPECT_EQ(r.status, 431) << r.head;
        close(fd);
    }

    const PanelOptions limits;
    std::vector<int> held;
    // As many silent connections as the idle places, the threads and the queue hold together, so
    // they would take up everything if a connection without a request counted as one.
    for (size_t i = 0; i < limits.http.idle + limits.http.threads + limits.http.waiting; ++i) {
        held.push_back(Connect(port_));
        ASSERT_GE(held.back(), 0);
    }
    // Both parts stop inside the head, one within the request line and one within a header's name,
    // so neither is a request that could be served or refused yet. Twenty of each come on top of
    // the silent connections.
    for (const std::string& part :
         {"GET /?token=" + token_.substr(0, 8), "POST /api/command HTTP/1.1\r\nHost: " + host_ + "\r\nX-Olun-Tok"}) {
        for (int i = 0; i < 20; ++i) {
            held.push_back(Connect(port_));
            ASSERT_GE(held.back(), 0);
            SendAll(held.back(), part);
        }
    }

    const int page = Connect(port_);
    SendAll(page, Get(WithToken("/events")));
    const std::string opening = ReadFrom(page, "event: snapshot");
    EXPECT_NE(opening.find("event: snapshot"), std::string::npos) << opening;
    // The stream is still open while this command is posted on a connection of its own, and the
    // value it sets must then arrive on the stream.
    const Reply ack = Exchange(port_, Post("fps 66", TokenHeader()));
    EXPECT_EQ(ack.body, R"({"event":"ack","command":"fps 66"})") << ack.head;
    const std::string live = ReadFrom(page, R"("value":"66")");
    EXPECT_NE(live.find(R"("value":"66")"), std::string::npos) << live;
    close(page);

    // The last one sent part of its head and no more: it is closed (within 3 s).
    char byte;
    pollfd p{held.back(), POLLIN, 0};
    // A close makes the socket readable, so poll returns 1 for it; the 10 s are only the longest
    // wait.
    EXPECT_EQ(poll(&p, 1, 10000), 1);
    // 0 is an orderly close and a negative result a reset; a positive one would be a byte of an
    // answer.
    EXPECT_LE(recv(held.back(), &byte, 1, 0), 0) << "closed without an answer";
    for (int fd : held) close(fd);
    EXPECT_TRUE(emulator_.Command("status After=1")) << "the emulator serves on";
}

// A page's stream opens with a snapshot and then follows the emulator; past
// the number of pages, the one opened first gives up its place.
TEST_F(PanelTest, PagesFollowTheEmulatorAndAreBoundedInNumber)
{
    std::vector<int> pages;
    // Fills every place of the default number of pages, so that the next stream opened further
    // down is the first one too many.
    for (size_t i = 0; i < PanelOptions{}.pages; ++i) {
        pages.push_back(Connect(port_));
        SendAll(pages.back(), Get(WithToken("/events")));
        // An event ends with an empty line, "\n\n". The head's own empty line is "\r\n\r\n", which
        // does not contain that, so the read goes on past the head to the first event.
        const std::string opening = ReadFrom(pages.back(), "\n\n");
        ASSERT_NE(opening.find("HTTP/1.1 200"), std::string::npos) << opening;
        ASSERT_NE(opening.find("text/event-stream"), std::string::npos) << opening;
        ASSERT_NE(opening.find("event: snapshot\ndata: {"), std::string::npos) << opening;
    }
    // What the emulator prints and sends reaches every page.
    ASSERT_TRUE(emulator_.Command("fps 66"));
    for (int fd : pages) {
        // The output line is JSON inside a JSON string, hence the backslashes in the text searched
        // for. Reading stops at the ack, so the value sent for the command is expected to have
        // come by then.
        const std::string seen = ReadFrom(fd, R"(\"command\":\"fps 66\")");
        // The raw string runs over a line break, which stands for the newline between the event's
        // name and its data; indenting its second line would change the text.
        EXPECT_NE(seen.find(R"(event: sent
data: {"t":)"),
                  std::string::npos)
            << seen;
        EXPECT_NE(seen.find(R"("channel":"status","name":"FPS","type":"text","value":"66"})"), std::string::npos)
            << seen;
        EXPECT_NE(seen.find(R"(event: line
data: {"t":)"),
                  std::string::npos)
            << seen;
        EXPECT_NE(seen.find(R"("text":"{\"event\":\"ack\",\"command\":\"fps 66\"}"})"), std::string::npos) << seen;
    }
    const int extra = Connect(port_);
    SendAll(extra, Get(WithToken("/events")));
    EXPECT_NE(ReadFrom(extra, "event: snapshot").find("event: snapshot"), std::string::npos);
    // The oldest page is told with an event of its own that it lost its place, and the stream does
    // not just end.
    const std::string first = ReadFrom(pages.front(), "event: evicted");
    EXPECT_NE(first.find("event: evicted"), std::string::npos) << first;
    ASSERT_TRUE(emulator_.Command("fps 67"));
    // The newcomer must not only get its snapshot but also follow what happens after the eviction.
    EXPECT_NE(ReadFrom(extra, R"("value":"67")").find(R"("value":"67")"), std::string::npos);
    for (int fd : pages) close(fd);
    close(extra);
}

// The panel's commands are the emulator's: the same parser, the same
// answers, on a queue of their own beside standard input's.
TEST_F(PanelTest, CommandsAnswerAsOnStandardInputAndRunBesideIt)
{
    // No pipe client is connected yet, so this command stays unfinished, and anything answered
    // before one comes cannot have gone through the same queue.
    ASSERT_TRUE(emulator_.Send("wait-client pipe 60000"));  // holds standard input's queue
    const Reply ack = Exchange(port_, Post("status Rig=7", TokenHeader()));
    EXPECT_EQ(ack.status, 200);
    EXPECT_EQ(ack.body, R"({"event":"ack","command":"status Rig=7"})");
    // The line in the answer is also printed on standard output, so a program that reads the
    // output sees the panel's commands too.
    EXPECT_TRUE(emulator_.WaitForLine(R"({"event":"ack","command":"status Rig=7"})"));
    const Reply error = Exchange(port_, Post("fps 0", TokenHeader()));
    EXPECT_EQ(error.body, R"({"event":"error","command":"fps 0","reason":"fps: expected a number from 1 to 1000"})");

    // A recording plays beside both, and stops.
    const Reply play = Exchange(port_, Post("play --speed 50 examples/recordings/startup.olun", TokenHeader()));
    EXPECT_EQ(play.body, R"({"event":"ack","command":"play --speed 50 examples/recordings/startup.olun"})");
    EXPECT_TRUE(emulator_.WaitForLine(
        R"({"event":"playing","file":"examples/recordings/startup.olun","speed":50,"loop":false})"));
    // It waits for a pipe client, as standard input's wait does: one comes.
    {
        // Connecting this client is what lets the waiting command finish. It stays connected to
        // the end of the block, where its destructor stops the link.
        LinkRecorder client(wire::Role::kPipeClient);
        EXPECT_TRUE(client.WaitFor("Battery=100"));
        EXPECT_TRUE(emulator_.WaitForLine(R"({"event":"ack","command":"wait-client pipe 60000"})"));
    }
    EXPECT_EQ(Exchange(port_, Post("stop", TokenHeader())).status, 200);
    // The end of the recording is awaited before the second stop, which is then sure to find
    // nothing playing.
    EXPECT_TRUE(
        emulator_.WaitForLine(R"({"event":"played","file":"examples/recordings/startup.olun","stopped":true})"));
    EXPECT_EQ(Exchange(port_, Post("stop", TokenHeader())).body,
              R"({"event":"error","command":"stop","reason":"nothing is playing"})");
}

// play takes only recordings: a sample, or a regular file each of whose
// lines is a command. Anything else is refused with a reason, and nothing
// of what it holds reaches standard output or a page.
TEST_F(PanelTest, PlaysOnlyRecordingsAndShowsNothingOfAnythingElse)
{
    const std::string dir = olun::testing::MakeTempDir("olun-panel-play");
    ASSERT_FALSE(dir.empty());
    auto write = [&](const char* name, const std::string& text) {
        const std::string path = dir + "/" + name;
        // The stream is a temporary, destroyed at the end of this statement, so the file is
        // written and closed before its path is used.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    };
    const std::string secret = "s3cret-of-the-user";
    const std::string shadow = write("shadow", "root:$6$" + secret + ":19000:0:99999:7:::\n");
    // The first line is a good command and the second is not. The file must be checked to its end
    // before anything is played, or Before=1 would be sent ahead of the refusal.
    const std::string mixed = write("mixed.olun", "status Before=1\n" + secret + "\n");
    const std::string mine = write("mine.olun", "# a recording\nstatus Mine=1\n");
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // The page is opened before the files are tried, so that whatever they might let through would
    // reach it as a live event.
    const int page = Connect(port_);
    SendAll(page, Get(WithToken("/events")));
    ASSERT_NE(ReadFrom(page, "event: snapshot").find("event: snapshot"), std::string::npos);
    const struct {
        const char* what;
        std::string path;
        std::string reason;
    } refused[] = {
        {"a file that is not a recording", shadow, " is not a recording: line 1 is not a command"},
        {"a recording with a line that is no command", mixed, " is not a recording: line 2 is not a command"},
        {"a folder", dir, " is not a recording: not a regular file"},
        {"a device", "/dev/zero", " is not a recording: not a regular file"},
        {"a file of the kernel that reads as an error", "/proc/self/mem", "cannot read /proc/self/mem: "},
        {"no such file", dir + "/none.olun", "cannot open " + dir + "/none.olun: "},
        {"a named pipe (opening it would wait for a writer)", fifo, " is not a recording: not a regular file"},
    };
    for (const auto& c : refused) {
        const Reply r = Exchange(port_, Post("play " + c.path, TokenHeader()));
        const Json answer = Json::parse(r.body, nullptr, false);
        EXPECT_EQ(answer.value("event", ""), "error") << c.what << ": " << r.head << "\n" << r.body;
        // Only part of the reason is compared, since for some cases it goes on with the system's
        // own error text after the colon.
        EXPECT_NE(answer.value("reason", "").find(c.reason), std::string::npos) << c.what << ": " << r.body;
    }
    // The file begins with a comment line and is still accepted, so comments are allowed in a
    // recording.
    EXPECT_EQ(Exchange(port_, Post("play " + mine, TokenHeader())).body,
              R"({"event":"ack","command":"play )" + mine + R"("})");
    EXPECT_TRUE(emulator_.WaitForLine(R"({"event":"played","file":)" + olun::testing::JsonQuoted(mine) +
                                      R"(,"stopped":false})"));

    // The marker comes after everything else. Once the page has shown it, the earlier events have
    // been read as well, and finding no trace of the refused files among them means something.
    ASSERT_TRUE(emulator_.Command("status Marker=1"));
    const std::string seen = ReadFrom(page, "status Marker=1");
    EXPECT_NE(seen.find("status Marker=1"), std::string::npos);
    EXPECT_EQ(seen.find(secret), std::string::npos) << seen;
    EXPECT_EQ(seen.find("Before"), std::string::npos) << "nothing of a refused file is played";
    for (const std::string& line : emulator_.Lines()) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
        // One file was accepted, so a "playing" line may name that one and no other.
        if (line.find(R"("event":"playing")") != std::string::npos) {
            EXPECT_NE(line.find(olun::testing::JsonQuoted(mine)), std::string::npos) << line;
        }
    }
    close(page);
    // With an error code given, remove_all reports a failure there and does not throw, so a
    // leftover folder does not fail the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace olun::emu

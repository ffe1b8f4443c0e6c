// The sample console's picture of the session: the state of the SDK's two
// channels, the no-answer hint, stale values after Olun_Release, the
// summary it prints when it quits, a live view that fits the terminal it is
// given, and the wakeup its main loop waits on (the OS backend's).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "os.h"
#include "os_helpers.h"
#include "terminal.h"

namespace console {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using State = Channel::State;

// A fixed base for event times: tests add offsets to it and pass the current time in, so no result
// depends on the real clock or on a sleep.
const WallClock::time_point t0 = WallClock::time_point(seconds(1700000000));

// A log event has no code: its text goes where a status event has its value.
Event Log(const std::string& text, milliseconds after) { return {Event::Kind::kLog, {}, text, t0 + after}; }

Event Status(const std::string& code, const std::string& value, milliseconds after)
{
    return {Event::Kind::kStatus, code, value, t0 + after};
}

// The usual start: the session opens at t0, so both channels wait from then on.
Model OpenedAtT0()
{
    Model model;
    model.SetSession(Model::Session::kOpen, t0);
    return model;
}

TEST(ConsoleChannels, OnlyTheLinksOwnLinesMoveThePipe)
{
    // Lines that look alike must not be taken for the connection lines.
    struct Case {
        const char* line;
        State pipe;
    };
    // The third line shares the prefix and even says "not connected", yet it has to leave the pipe
    // waiting: a loose search for those words would fail here.
    const Case cases[] = {
        {"[TambPipeClient] Connect Ready \n", State::kConnected},
        {"[TambPipeClient] Not Connect \n", State::kNotConnected},
        {"[TambPipeClient]SetVariable() pipe is not connected", State::kWaiting},
        {"[TambPipeClient]DoRelease() start", State::kWaiting},
        {"Olun_EnablePassthrough() Fail due to Olun_Init() is not OK.", State::kWaiting},
    };
    // Each case gets a fresh model, so a state set by one line cannot carry over to the next.
    for (const Case& c : cases) {
        Model model = OpenedAtT0();
        model.Apply(Log(c.line, milliseconds(5)));
        EXPECT_EQ(model.pipe().state, c.pipe) << c.line;
        EXPECT_EQ(model.viewer().state, State::kWaiting) << c.line;
    }
}

TEST(ConsoleChannels, ASessionFromWaitingToConnectedAndBack)
{
    Model model;
    EXPECT_EQ(model.pipe().state, State::kNoSession);
    model.SetSession(Model::Session::kOpen, t0);
    EXPECT_EQ(model.pipe().state, State::kWaiting);
    EXPECT_EQ(model.pipe().since, t0);
    EXPECT_EQ(model.viewer().state, State::kWaiting);

    model.Apply(Log("[TambPipeClient] Connect Ready \n", milliseconds(20)));
    EXPECT_EQ(model.pipe().state, State::kConnected);
    // The start of a state is the time of the event that caused it, here 20 ms, not the time the
    // session opened.
    EXPECT_EQ(model.pipe().since, t0 + milliseconds(20));

    // Battery comes through the pipe: it says nothing of the status viewer.
    model.Apply(Status("2102", "100", milliseconds(30)));
    EXPECT_EQ(model.viewer().state, State::kWaiting);

    model.Apply(Status("2004", "Olun Emulated HMD", milliseconds(40)));
    model.Apply(Status("2005", "72", milliseconds(1040)));
    EXPECT_EQ(model.viewer().state, State::kConnected);
    // The first entry, at 40 ms, fixes when the viewer connected; the second, at 1040 ms, moves
    // nothing but the time of the latest entry.
    EXPECT_EQ(model.viewer().since, t0 + milliseconds(40));
    EXPECT_EQ(model.viewer().last, t0 + milliseconds(1040));

    model.Apply(Log("[TambPipeClient] Not Connect \n", milliseconds(5000)));
    // A repeated line is no change of state: the pipe still counts as not connected since 5000 ms,
    // not 6000.
    model.Apply(Log("[TambPipeClient] Not Connect \n", milliseconds(6000)));
    EXPECT_EQ(model.pipe().state, State::kNotConnected);
    EXPECT_EQ(model.pipe().since, t0 + milliseconds(5000));

    model.SetSession(Model::Session::kClosed, t0 + seconds(7));
    // The last line that was on its way when the session closed.
    model.Apply(Log("[TambPipeClient] Connect Ready \n", milliseconds(7001)));
    EXPECT_EQ(model.pipe().state, State::kNoSession);
    EXPECT_EQ(model.viewer().state, State::kNoSession);
}

// Events are judged by their own time, not by when they are applied: these two are applied after
// the opening at 1000 ms but date from 500 and 600 ms, so both channels go on waiting.
TEST(ConsoleChannels, WhatCameBeforeTheSessionOpenedDoesNotCount)
{
    Model model;
    model.SetSession(Model::Session::kOpen, t0 + seconds(1));
    model.Apply(Log("[TambPipeClient] Connect Ready \n", milliseconds(500)));
    model.Apply(Status("2005", "72", milliseconds(600)));
    EXPECT_EQ(model.pipe().state, State::kWaiting);
    EXPECT_EQ(model.viewer().state, State::kWaiting);
}

// With the pipe link failed, the session still has a status viewer, which connects at its first
// entry. The pipe has no answer to wait for, so even after 60 s there is neither silence nor a
// hint.
TEST(ConsoleChannels, APipeThatDidNotStartWaitsForNothing)
{
    Model model;
    model.SetSession(Model::Session::kPipeFailed, t0);
    EXPECT_EQ(model.pipe().state, State::kNotStarted);
    model.Apply(Status("2003", "1", milliseconds(10)));
    EXPECT_EQ(model.viewer().state, State::kConnected);
    EXPECT_FALSE(model.Silent(t0 + seconds(60)));
    EXPECT_FALSE(model.HintDue());
}

TEST(ConsoleHint, ComesOnceForEachWaitThatLasts)
{
    Model model = OpenedAtT0();
    // The due time may be absent, so it is asserted before it is read.
    ASSERT_TRUE(model.HintDue());
    EXPECT_EQ(*model.HintDue(), t0 + Model::kSilence);
    // The limit is inclusive: one millisecond short of kSilence gives nothing, and kSilence
    // exactly gives the hint. Taking it uses it up, so the try at 30 s fails although both
    // channels still wait.
    EXPECT_FALSE(model.TakeHint(t0 + Model::kSilence - milliseconds(1)));
    EXPECT_TRUE(model.TakeHint(t0 + Model::kSilence));
    EXPECT_FALSE(model.TakeHint(t0 + seconds(30)));
    EXPECT_FALSE(model.HintDue());
    EXPECT_NE(HintLines(model).at(0).find("pipe link or the status viewer"), std::string::npos);

    // The server comes late: nothing is silent any more.
    model.Apply(Log("[TambPipeClient] Connect Ready \n", seconds(31)));
    // Both channels have to answer to end the silence; the log line alone would leave the viewer
    // waiting.
    model.Apply(Status("2005", "72", seconds(31)));
    EXPECT_FALSE(model.Silent(t0 + seconds(40)));
    EXPECT_FALSE(model.HintDue());

    // ... and goes away: a new wait, a new hint.
    model.Apply(Log("[TambPipeClient] Not Connect \n", seconds(50)));
    ASSERT_TRUE(model.HintDue());
    // The new wait is counted from the loss at 50 s, not from the opening. The hint taken earlier
    // does not block this one.
    EXPECT_EQ(*model.HintDue(), t0 + seconds(50) + Model::kSilence);
    EXPECT_TRUE(model.TakeHint(t0 + seconds(54)));
    EXPECT_NE(HintLines(model).at(0).find("pipe link has had no server"), std::string::npos);

    // Closing drops a wait that is under way, so no hint can come due without a session.
    model.SetSession(Model::Session::kClosed, t0 + seconds(60));
    EXPECT_FALSE(model.HintDue());
    EXPECT_FALSE(model.TakeHint(t0 + seconds(90)));
}

TEST(ConsoleHint, NamesTheChannelThatWaits)
{
    Model model = OpenedAtT0();
    // An entry at 10 ms settles the viewer, which leaves the pipe as the silent channel. The
    // second half of the test turns this round.
    model.Apply(Status("2005", "72", milliseconds(10)));
    ASSERT_TRUE(model.TakeHint(t0 + seconds(4)));
    EXPECT_NE(HintLines(model).at(0).find("no \"Connect Ready\""), std::string::npos);

    model = OpenedAtT0();
    model.Apply(Log("[TambPipeClient] Connect Ready \n", milliseconds(10)));
    ASSERT_TRUE(model.TakeHint(t0 + seconds(4)));
    EXPECT_NE(HintLines(model).at(0).find("no status entry"), std::string::npos);
}

// The last line of the checklist says how to get the stand-ins' own reason,
// which only they know (a folder other users may write to, for one).
TEST(ConsoleHint, PointsToTheStandInsReason)
{
    // The model stays the same throughout: the last hint line follows the environment, which is
    // read anew at each call.
    Model model = OpenedAtT0();
    olun::testing::UnsetEnv("OLUN_EMU_VERBOSE");
    EXPECT_NE(HintLines(model).back().find("OLUN_EMU_VERBOSE=1"), std::string::npos) << HintLines(model).back();
    olun::testing::SetEnv("OLUN_EMU_VERBOSE", "0");
    EXPECT_NE(HintLines(model).back().find("OLUN_EMU_VERBOSE=1"), std::string::npos) << "0 is off for the stand-ins";
    olun::testing::SetEnv("OLUN_EMU_VERBOSE", "1");
    EXPECT_NE(HintLines(model).back().find("is set"), std::string::npos) << HintLines(model).back();
    // The variable belongs to the whole process, so it is removed before other tests run.
    olun::testing::UnsetEnv("OLUN_EMU_VERBOSE");
}

// Connected time is the sum of the stretches: 1 s to 4 s gives 3 s, and 5 s to the close at 7 s
// gives 2 s, 5 s in all. Asked at 6 s, the open stretch has added 1 s, hence 4 s.
TEST(ConsoleSummary, CountsTheEventsAndThePipeLinksConnectedTime)
{
    Model model = OpenedAtT0();
    model.Apply(Log("[TambPipeClient] Connect Ready \n", seconds(1)));
    model.Apply(Status("2005", "72", seconds(2)));
    model.Apply(Status("2102", "100", seconds(2)));
    // An unknown code counts as an entry too, which makes three.
    model.Apply(Status("9999", "a code the console does not know", seconds(2)));
    model.Apply(Log("[TambPipeClient] Not Connect \n", seconds(4)));
    EXPECT_EQ(model.Connected(t0 + seconds(4)), seconds(3));
    model.Apply(Log("[TambPipeClient] Connect Ready \n", seconds(5)));
    // A stretch that is still going counts up to now.
    EXPECT_EQ(model.Connected(t0 + seconds(6)), seconds(4));
    model.SetSession(Model::Session::kClosed, t0 + seconds(7));
    EXPECT_EQ(model.Connected(t0 + seconds(60)), seconds(5)) << "the session's close ends the stretch";

    // A line on its way when the session closed connects nothing; a second
    // session without a server adds no time.
    model.Apply(Log("[TambPipeClient] Connect Ready \n", seconds(7)));
    // The line dated 7 s, the moment of the close, must not open a stretch that this new session
    // would then carry on.
    model.SetSession(Model::Session::kOpen, t0 + seconds(8));
    model.SetSession(Model::Session::kClosed, t0 + seconds(9));
    EXPECT_EQ(model.Connected(t0 + seconds(60)), seconds(5));

    model.CountCommand();
    model.CountCommand();
    model.CountDropped(3);
    // The four log lines include the one that came at the close: it adds no connected time but is
    // counted. 10049 ms is shown as 10.0 s.
    EXPECT_EQ(SummaryText(model, milliseconds(10049), t0 + seconds(10)),
              "Session summary: 10.0 s, pipe link connected 5.0 s; 3 status entries, 4 log lines, 2 commands, "
              "3 events dropped.");
}

// Counts of one take the singular, a pipe that had no stretch reads "never connected", and the
// dropped part is left out when nothing was dropped.
TEST(ConsoleSummary, ASessionWithoutAServer)
{
    Model model = OpenedAtT0();
    model.Apply(Log("[TambPipeClient]Fail to load lib : /opt/x/MekraPipeVarClient64U_MT.so\n", milliseconds(5)));
    model.Apply(Status("2005", "0", milliseconds(6)));
    model.CountCommand();
    EXPECT_EQ(SummaryText(model, milliseconds(250), t0 + seconds(1)),
              "Session summary: 0.2 s, pipe link never connected; 1 status entry, 1 log line, 1 command.");
}

TEST(ConsoleStale, ValuesOfAClosedSessionAreStaleUntilNewOnesCome)
{
    Model model = OpenedAtT0();
    model.Apply(Status("2005", "72", milliseconds(10)));
    model.Apply(Status("2102", "100", milliseconds(10)));
    // These refer to the model's own rows and are kept across the calls below, so the rows must
    // stay in place and be updated there.
    const StatusRow& fps = *model.Row("2005");
    const StatusRow& battery = *model.Row("2102");
    EXPECT_FALSE(model.Stale(fps));
    EXPECT_FALSE(model.Stale(battery));
    EXPECT_FALSE(model.Stale(*model.Row("2004")));  // never had a value

    model.SetSession(Model::Session::kClosed, t0 + seconds(1));
    EXPECT_TRUE(model.Stale(fps));
    EXPECT_TRUE(model.Stale(battery));

    // Opening a session refreshes nothing by itself. A row stops being stale when its own value
    // arrives, so the new 73 clears the frame rate and leaves the battery stale.
    model.SetSession(Model::Session::kOpen, t0 + seconds(2));
    EXPECT_TRUE(model.Stale(fps));
    model.Apply(Status("2005", "73", seconds(3)));
    EXPECT_FALSE(model.Stale(fps));
    EXPECT_TRUE(model.Stale(battery));
}

// A model as the emulator leaves it, with a log line and a command result
// far wider than any terminal.
Model Busy()
{
    Model model = OpenedAtT0();
    model.Apply(Log("[TambPipeClient] Connect Ready \n", milliseconds(10)));
    model.Apply(Status("2003", "1", milliseconds(20)));
    model.Apply(Status("2004", "Olun Emulated HMD", milliseconds(20)));
    model.Apply(Status("2005", "72", milliseconds(20)));
    model.Apply(Status("2006", "1", milliseconds(20)));
    model.Apply(Status("2007", "1.0.0-emulator", milliseconds(20)));
    model.Apply(Status("2102", "100", milliseconds(20)));
    model.Apply(Status("2105", "1", milliseconds(20)));
    model.Apply(Status("3011", "brightness=80;ipd=63", milliseconds(30)));
    // At 300 characters the line is wider than the widest terminal tried below, 200 columns, so it
    // has to be cut or wrapped there.
    model.Apply(Log(std::string(300, 'x') + "\n", milliseconds(40)));
    return model;
}

const std::deque<std::string> kMessages = {"> init   Olun_Init() = 0", "> set hmd " + std::string(200, 'y')};

TEST(ConsoleLiveView, EveryFrameFitsItsTerminal)
{
    const Model model = Busy();
    // Columns, then rows, from roomy down to a single cell.
    const size_t sizes[][2] = {{60, 15}, {80, 24}, {200, 60}, {40, 10}, {60, 6}, {20, 3}, {10, 1}, {1, 1}};
    for (const auto& size : sizes) {
        // t0 lies before the events in the model, which date from 10 to 40 ms, so frames are also
        // drawn for a clock that is behind them.
        for (const WallClock::time_point now : {t0, t0 + seconds(10)}) {
            // The typed input, 500 characters, is too wide for every size as well.
            const std::vector<std::string> frame = LiveFrame(model, kMessages, 1, std::string(500, 'z'), size[0],
                                                             size[1], now);
            const std::string where = std::to_string(size[0]) + "x" + std::to_string(size[1]);
            // Asserted because the last line is read below, which an empty frame does not have.
            ASSERT_FALSE(frame.empty()) << where;
            EXPECT_LE(frame.size(), size[1]) << where;
            for (const std::string& line : frame) EXPECT_LE(Columns(line), size[0]) << where << ": " << line;
            // At 1x1 this leaves room for nothing but the prompt's mark.
            EXPECT_NE(frame.back().find('>'), std::string::npos) << where << ": the prompt comes last";
        }
    }
}

TEST(ConsoleLiveView, A60By15TerminalKeepsTheWholeHeader)
{
    Model model = Busy();
    model.Apply(Log("[TambPipeClient] Not Connect \n", seconds(1)));
    const WallClock::time_point silent = t0 + seconds(10);
    // The hint line is drawn while a channel is silent. The loss at 1 s is nine seconds old here;
    // without that silence the header would lack a line and the count of seven would be wrong.
    ASSERT_TRUE(model.Silent(silent));
    // The roomy frame is the reference: its header has to come back unchanged in the small one,
    // neither shortened to 60 columns nor dropped to make room for the messages.
    const std::vector<std::string> wide = LiveFrame(model, kMessages, 1, "", 200, 60, silent);
    const std::vector<std::string> small = LiveFrame(model, kMessages, 1, "", 60, 15, silent);
    // Title, both channels, the hint line and the three lines of values.
    const size_t header = 7;
    ASSERT_EQ(small.size(), 15u);
    for (size_t i = 0; i < header; ++i) EXPECT_EQ(small[i], wide[i]) << i;
    EXPECT_NE(small[1].find("not connected since"), std::string::npos) << small[1];
    EXPECT_NE(small[3].find("No answer"), std::string::npos) << small[3];
}

TEST(ConsoleLiveView, FrameRateAndBatteryShowStaleAfterRelease)
{
    Model model = Busy();
    // Draws a new frame at each call and gives its first line that begins with the given text, or
    // an empty one. The model is captured by reference, so a call after the close shows the closed
    // session.
    auto line = [&model](const char* start) {
        for (const std::string& text : LiveFrame(model, {}, 0, "", 80, 24, t0)) {
            if (text.rfind(start, 0) == 0) return text;
        }
        return std::string();
    };
    EXPECT_EQ(line("FPS").find("stale"), std::string::npos);
    model.SetSession(Model::Session::kClosed, t0 + seconds(1));
    const std::string fps = line("FPS");
    EXPECT_NE(fps.find("72 (stale)"), std::string::npos) << fps;
    // The battery shares the frame rate's line, and each value carries its own mark.
    EXPECT_NE(fps.find("100 (stale)"), std::string::npos) << fps;
    EXPECT_NE(line("Pipe").find("no session"), std::string::npos);
}

// The main loop clears the wakeup, then takes the queue: a raise after the
// clear must wake the next wait, or an event would sit in the queue unseen.
TEST(ConsoleWakeup, ARaiseAfterClearWakesTheNextWait)
{
    os::Wakeup wakeup;
    ASSERT_TRUE(wakeup.Open());
    // A time-out of zero makes the wait a mere look at the current state, so these checks never
    // block.
    EXPECT_FALSE(os::Wait(wakeup, nullptr, milliseconds(0)).woken);

    // Raises do not add up: after two of them, one Clear is enough to make the next wait find
    // nothing.
    wakeup.Raise();
    wakeup.Raise();
    EXPECT_TRUE(os::Wait(wakeup, nullptr, milliseconds(0)).woken);
    wakeup.Clear();
    EXPECT_FALSE(os::Wait(wakeup, nullptr, milliseconds(0)).woken) << "Clear forgets the raises before it";

    wakeup.Raise();
    EXPECT_TRUE(os::Wait(wakeup, nullptr, milliseconds(0)).woken);
}

TEST(ConsoleWakeup, ARaiseOnAnotherThreadEndsAWaitWithoutTimeOut)
{
    os::Wakeup wakeup;
    ASSERT_TRUE(wakeup.Open());
    // The raise may come before the wait begins or during it. Both must end the wait, so a raise
    // has to stay pending until it is cleared.
    std::thread raiser([&wakeup] { wakeup.Raise(); });
    // No time-out: a raise that does not reach the wait hangs the test
    // until CTest ends it.
    os::Ready ready;
    while (!ready.woken && !ready.failed) ready = os::Wait(wakeup, nullptr, std::nullopt);
    // The thread uses the wakeup by reference, so it has to end before the wakeup is destroyed.
    raiser.join();
    EXPECT_TRUE(ready.woken);
    EXPECT_FALSE(ready.failed);
}

}  // namespace
}  // namespace console

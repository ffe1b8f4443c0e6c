// The scripted tour: every command once, with the answers the emulator is
// expected to give, a short visible pause between the steps. Each expected
// answer is waited for with a time-out; the exit status says whether all came.
// Ctrl-C stops it at once: no later step runs, and no check is counted
// against what it no longer waits for.
#include <stdio.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Olun_PC_SDK.h"
#include "app.h"
#include "console.h"
#include "event_queue.h"
#include "os.h"
#include "recorder.h"
#include "terminal.h"
#include "wide_text.h"

namespace console {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Applies to each expected answer separately, not to the tour as a whole.
constexpr milliseconds kAnswerTimeout{5000};
constexpr milliseconds kStepPause{400};

// Thrown where the tour waits or calls the SDK once a signal asked it to
// end; Run catches it.
struct Interrupted {};

class Tour {
public:
    explicit Tour(bool color) : view_(false), color_(color) {}

    int Run();

private:
    int Steps();
    // Shows the events that arrive until `done` holds or `timeout` passes;
    // false on time-out. Throws Interrupted when a signal asked to end.
    bool Until(const std::function<bool()>& done, milliseconds timeout);
    // Waits on a condition that never holds, so events are still taken, shown and recorded during
    // the pause, and a signal still ends it. The time-out is the normal way out.
    void Pause(milliseconds time)
    {
        Until([] { return false; }, time);
    }

    void Step(const std::string& title);
    // Runs one command; throws Interrupted before or after it when a signal
    // asked to end, unless `always`.
    Outcome Do(const std::string& line, bool always = false);
    void Check(bool good, const std::string& what);
    void ExpectResult(const Outcome& outcome, int32_t wanted, const std::string& meaning);
    // A status entry with `code` that arrived at or after event `since` and
    // whose value satisfies `accept`.
    bool ExpectStatus(const std::string& code, size_t since, const std::function<bool(const std::string&)>& accept,
                      const std::string& what);
    bool ExpectLog(const std::string& start, size_t since, const std::string& what);
    std::string ValueText(const char* code) const;

    Model model_;
    // Does not echo command lines; Do prints through a temporary PlainView that does.
    PlainView view_;
    bool color_;
    // Every event taken so far, in order. It only grows, so an index saved as a mark stays valid
    // and separates older answers from newer ones.
    std::vector<Event> seen_;
    int steps_ = 0;
    int checks_ = 0;
    int failures_ = 0;
};

// The order of the tests matters: a quit request wins over everything, and `done` is tested before
// the deadline, so an answer taken in the last round still counts even if time has run out.
bool Tour::Until(const std::function<bool()>& done, milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    EventQueue& queue = EventQueue::Instance();
    for (;;) {
        if (quitRequested) throw Interrupted{};
        if (done()) return true;
        // The cast cuts fractions, so 0.6 ms left counts as 0 and times out here instead of
        // spinning on zero-length waits.
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        // The result is not needed: after a wakeup, a time-out or a signal alike, the queue is
        // emptied and the loop tests everything again. Null input leaves standard input out of the
        // poll.
        os::Wait(queue.wakeup(), nullptr, milliseconds(left));
        // The event is moved into seen_ last, since the recording, the model and the view read it
        // first. The model applies it before the view prints, because the view needs the row that
        // Apply returns.
        for (Event& event : queue.Take()) {
            Record(event);
            view_.OnEvent(model_, event, model_.Apply(event));
            seen_.push_back(std::move(event));
        }
        // Once per round, after the whole batch, rather than once per event.
        if (recording != nullptr) recording->Flush();
    }
}

void Tour::Step(const std::string& title)
{
    // The pause comes before the heading, so late events of the previous step print under their
    // own heading. It also puts 400 ms between the last command of one step and the first of the
    // next, beyond the 200 ms gate.
    Pause(kStepPause);
    ++steps_;
    const std::string text = "== " + std::to_string(steps_) + ". " + title;
    view_.OnNote(model_, color_ ? "\x1b[1m" + text + "\x1b[0m" : text);
}

Outcome Tour::Do(const std::string& line, bool always)
{
    if (quitRequested && !always) throw Interrupted{};
    // Taken before the call, so the recording dates the command by its start, however long it
    // runs.
    const auto began = Recorder::Clock::now();
    Outcome outcome = RunCommand(model_, line);
    // Recorded and shown before the second quit test, so a command interrupted while it ran still
    // leaves its result in both places.
    Record(line, outcome, began);
    PlainView(true).OnCommand(model_, line, outcome);
    // A signal during the call (Olun_Init's pause, for one): its result was
    // seen and shown, nothing more is done.
    if (quitRequested && !always) throw Interrupted{};
    return outcome;
}

void Tour::Check(bool good, const std::string& what)
{
    ++checks_;
    if (!good) ++failures_;
    std::string text = good ? "   ok: " + what : "   FAILED: " + what;
    if (color_) text = (good ? "\x1b[32m" : "\x1b[31;1m") + text + "\x1b[0m";
    view_.OnNote(model_, text);
}

void Tour::ExpectResult(const Outcome& outcome, int32_t wanted, const std::string& meaning)
{
    // A command that gave no result at all fails the check too.
    const bool good = outcome.result && *outcome.result == wanted;
    // Names the wanted value only; the actual one is on the "result" line that Do printed just
    // above.
    Check(good, outcome.call + " = " + std::to_string(wanted) + " (" + meaning + ")");
}

bool Tour::ExpectStatus(const std::string& code, size_t since, const std::function<bool(const std::string&)>& accept,
                        const std::string& what)
{
    // Each round scans again from `since`, so an answer that came before this call is found at
    // once. With a mark of 12, a 3001 entry at index 9 is ignored and one at index 12 counts.
    const bool good = Until(
        [&] {
            for (size_t i = since; i < seen_.size(); ++i) {
                if (seen_[i].kind == Event::Kind::kStatus && seen_[i].code == code && accept(seen_[i].text))
                    return true;
            }
            return false;
        },
        kAnswerTimeout);
    Check(good, "status " + code + ": " + what);
    return good;
}

bool Tour::ExpectLog(const std::string& start, size_t since, const std::string& what)
{
    const bool good = Until(
        [&] {
            for (size_t i = since; i < seen_.size(); ++i) {
                // rfind with position 0 can match only at the start, so this is a prefix test that
                // does not search the whole line.
                if (seen_[i].kind == Event::Kind::kLog && seen_[i].text.rfind(start, 0) == 0) return true;
            }
            return false;
        },
        kAnswerTimeout);
    Check(good, "log line \"" + Visible(start) + "...\": " + what);
    return good;
}

std::string Tour::ValueText(const char* code) const
{
    const StatusRow* row = model_.Row(code);
    return row != nullptr && row->value ? Visible(*row->value) : std::string("-");
}

int Tour::Run()
{
    // The release in the handler passes `always`, because quitRequested is still set and Do would
    // otherwise throw Interrupted again, this time out of Run. For the same reason nothing there
    // may call Step, Pause or Until.
    try {
        return Steps();
    } catch (const Interrupted&) {
        // Closed as quit closes it. The checks counted are those that were
        // done; what the tour stopped waiting for is not a failure.
        if (model_.session() != Model::Session::kClosed) Do("release", true);
        view_.OnNote(model_, "Tour interrupted after " + std::to_string(checks_) + " checks (" +
                                 (failures_ == 0 ? std::string("all passed") : std::to_string(failures_) + " failed") +
                                 "); the remaining steps were not run.");
        return quitStatus;
    }
}

// The steps build on one another: the get requests expect what the set requests stored, and the
// reads after the release expect values from the first session. Moving a step can break later
// checks.
int Tour::Steps()
{
    auto any = [](const std::string&) { return true; };
    // The returned function keeps the pointer, not a copy of the text, so `wanted` must outlive
    // it; string literals do.
    auto equals = [](const char* wanted) { return [wanted](const std::string& v) { return v == wanted; }; };
    auto contains = [](const char* wanted) {
        return [wanted](const std::string& v) { return v.find(wanted) != std::string::npos; };
    };

    Step("versions: Olun_Version and Olun_SDKVersion need no session");
    Check(Olun_Version() == 20240829, "Olun_Version() = 20240829");
    Check(ToUtf8(Olun_SDKVersion()) == "1.0.1", "Olun_SDKVersion() = \"1.0.1\"");

    Step("open a session: register both callbacks, Olun_Init (returns after a 1000 ms pause)");
    // Marks are taken before the command, so that an answer arriving while it still runs is not
    // missed.
    size_t mark = seen_.size();
    Outcome outcome = Do("init");
    ExpectResult(outcome, 0, "the pipe client started");
    view_.OnNote(model_, "   Olun_Init's 0 says only that the pipe client started; the pipe link is up once its");
    view_.OnNote(model_, "   \"Connect Ready\" line comes, the status viewer once its first status entry comes.");
    // Without the pipe the later checks would mostly wait out their time limits, so the tour shows
    // the hints, closes the session and ends here.
    if (!ExpectLog("[TambPipeClient] Connect Ready \n", mark, "the pipe is connected")) {
        for (const std::string& line : HintLines(model_)) view_.OnNote(model_, "   " + line);
        Do("release");
        return 1;
    }
    // These share one mark, so the entries may come in any order, and any value passes, even an
    // empty one.
    ExpectStatus("2003", mark, any, "HMD ready");
    ExpectStatus("2004", mark, any, "HMD name");
    ExpectStatus("2007", mark, any, "server version");
    ExpectStatus("2102", mark, any, "battery, through the pipe");
    ExpectStatus("2005", mark, any, "frame rate, reported every second");

    Step("numeric status values: 2005, 2006 and 2105 can be read at any time");
    ExpectResult(Do("value 2005"), 1, "frame rate recorded");
    ExpectResult(Do("value 2006"), 1, "connection type recorded");
    ExpectResult(Do("value 2105"), 1, "server state recorded");
    ExpectResult(Do("value 2004"), 0, "the HMD name is not numeric");

    Step("passthrough on and off; a second command within 200 ms is suppressed");
    ExpectResult(Do("passthrough on"), 1, "sent");
    // Nothing may wait between these two commands: the second has to fall inside the 200 ms gate.
    ExpectResult(Do("passthrough off"), 1, "suppressed by the 200 ms gate: still 1, nothing sent");
    // Counted from after the suppressed command, so 250 ms clears the gate whichever of the two
    // calls it is measured from.
    Pause(milliseconds(250));
    ExpectResult(Do("passthrough off"), 1, "sent, 250 ms later");

    Step("anti-recoil mode on and off");
    ExpectResult(Do("antirecoil on"), 1, "sent");
    Pause(milliseconds(250));
    ExpectResult(Do("antirecoil off"), 1, "sent");

    Step("device parameters: set requests, answered with 3001-3003");
    mark = seen_.size();
    ExpectResult(Do("set hmd brightness=80;ipd=63"), 1, "handed to the pipe");
    ExpectStatus("3001", mark, equals("OK"), "answer OK");
    // A new mark for each request, so that only an answer from here on can satisfy its check.
    mark = seen_.size();
    ExpectResult(Do("set right vibration=2"), 1, "handed to the pipe");
    ExpectStatus("3002", mark, equals("OK"), "answer OK");
    mark = seen_.size();
    ExpectResult(Do("set left vibration=3"), 1, "handed to the pipe");
    ExpectStatus("3003", mark, equals("OK"), "answer OK");
    // Must still fall within 200 ms of the previous "set left", the wait for its answer included,
    // so no pause belongs in between. The later "get left" expects 3, which shows that this 4
    // never arrived.
    ExpectResult(Do("set left vibration=4"), 0, "suppressed by the 200 ms gate: a pipe command gives 0");

    Step("device parameters: get requests, answered with 3011-3013");
    mark = seen_.size();
    ExpectResult(Do("get hmd brightness;ipd"), 1, "handed to the pipe");
    ExpectStatus("3011", mark, equals("brightness=80;ipd=63"), "the values set before");
    mark = seen_.size();
    ExpectResult(Do("get right"), 1, "handed to the pipe");
    // Tests for a part only, since the answer to an empty request may list other values as well.
    ExpectStatus("3012", mark, contains("vibration=2"), "an empty request gives all values");
    mark = seen_.size();
    ExpectResult(Do("get left vibration"), 1, "handed to the pipe");
    ExpectStatus("3013", mark, equals("vibration=3"), "the value set before");

    Step("an unknown device type is refused with a log line");
    mark = seen_.size();
    ExpectResult(Do("set 3 brightness=1"), 0, "refused");
    ExpectLog("Olun_SetDeviceParameter() not define device type for nDeviceType:3.\n", mark, "the refusal");
    mark = seen_.size();
    ExpectResult(Do("get -1 brightness"), 0, "refused");
    ExpectLog("Olun_GetDeviceParameter() not define device type for nDeviceType:-1.\n", mark, "the refusal");

    Step("eye calibration, through the pipe");
    // Only the hand-over is checked; no status entry is waited for.
    ExpectResult(Do("eye"), 1, "handed to the pipe");

    Step("close the session: Olun_Release forgets the callbacks, so later lines are not shown");
    ExpectResult(Do("release"), 0, "always 0");
    ExpectResult(Do("passthrough on"), 0, "no session: no status viewer");
    ExpectResult(Do("eye"), 0, "no session: the pipe is not connected");
    // Kept in `outcome` because the note below prints the value that was read, not just the
    // result.
    outcome = Do("value 2005");
    ExpectResult(outcome, 1, "values outlive the session");
    view_.OnNote(model_, "   After Olun_Release nothing more arrives: no status entries (the frame rate of " +
                             (outcome.readValue ? std::to_string(*outcome.readValue) : std::string("-")) + " and the");
    view_.OnNote(model_, "   battery of " + ValueText("2102") +
                             " are the closed session's last, shown as stale in the live view) and");
    view_.OnNote(model_, "   no log lines. Lines posted just before Olun_Release, its own two DoRelease lines");
    view_.OnNote(model_, "   among them, may come or be dropped: to see a line for sure, wait for it first.");

    Step("open a session again (callbacks registered again first) and close it");
    // Without a fresh mark the first session's Connect Ready, still in seen_, would satisfy the
    // check at once.
    mark = seen_.size();
    ExpectResult(Do("init"), 0, "the pipe client started");
    ExpectLog("[TambPipeClient] Connect Ready \n", mark, "the pipe is connected again");
    ExpectResult(Do("passthrough on"), 1, "sent");
    mark = seen_.size();
    ExpectResult(Do("release"), 0, "always 0");

    // Lets lines still on their way print before the summary.
    Pause(kStepPause);
    view_.OnNote(model_, failures_ == 0 ? "Tour done: all " + std::to_string(checks_) + " checks passed."
                                        : "Tour FAILED: " + std::to_string(failures_) + " of " +
                                              std::to_string(checks_) + " checks failed.");
    return failures_ == 0 ? 0 : 1;
}

}  // namespace

int RunTour(bool color) { return Tour(color).Run(); }

}  // namespace console

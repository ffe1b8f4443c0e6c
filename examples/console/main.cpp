// olun-console: a sample application of the Olun PC SDK. It uses the public
// header and the shared library only.
//
// The SDK calls back on its own worker thread; the callbacks queue what they
// get (event_queue.h) and the main thread, which waits on standard input and
// on the queue's wakeup together (os.h), shows it and runs the typed commands.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "Olun_PC_SDK.h"
#include "app.h"
#include "console.h"
#include "event_queue.h"
#include "options.h"
#include "os.h"
#include "recorder.h"
#include "terminal.h"
#include "wide_text.h"

namespace console {

std::atomic<bool> quitRequested{false};
std::atomic<int> quitStatus{130};
std::atomic<bool> resized{false};

namespace {

void OnQuit(int exitStatus)
{
    quitStatus = exitStatus;
    quitRequested = true;
    EventQueue::Instance().Wake();
}

void OnResize()
{
    resized = true;
    EventQueue::Instance().Wake();
}

int RunInteractive(bool plain, os::TerminalMode& terminal)
{
    const WallClock::time_point started = WallClock::now();
    const bool live = !plain && os::InputIsTerminal() && terminal.escapes() &&
                      (getenv("TERM") == nullptr || strcmp(getenv("TERM"), "dumb") != 0);
    Model model;
    std::unique_ptr<View> view;
    if (live) {
        terminal.EnterKeyMode();
        view = std::make_unique<LiveView>();
    } else {
        // A terminal echoes what is typed; piped input is echoed by the view.
        view = std::make_unique<PlainView>(!os::InputIsTerminal());
    }
    os::Input input(live);
    LineEditor editor(live);
    EventQueue& queue = EventQueue::Instance();

    view->OnNote(model, "Olun console, SDK " + ToUtf8(Olun_SDKVersion()) + " (" + std::to_string(Olun_Version()) +
                            "). Opening a session; type help for the commands.");
    view->Refresh(model);
    bool running = true;
    // The console's own commands (the opening init, the quit of Ctrl-C and
    // Ctrl-D) are not counted among the user's.
    auto run = [&](const std::string& line) {
        if (!running) return;
        const auto began = Recorder::Clock::now();
        const Outcome outcome = RunCommand(model, line);
        Record(line, outcome, began);
        view->OnCommand(model, line, outcome);
        running = !outcome.quit;
    };
    run("init");

    bool inputOpen = true;
    while (running) {
        view->OnInput(editor.pending());
        view->Refresh(model);
        // The only timed wake-up: when a channel that waits for its server
        // has waited long enough for the hint.
        std::optional<std::chrono::milliseconds> timeout;
        if (const auto due = model.HintDue()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - WallClock::now()).count();
            timeout = std::chrono::milliseconds(std::clamp<long long>(left, 0, 60000));
        }
        const os::Ready ready = os::Wait(queue.wakeup(), inputOpen ? &input : nullptr, timeout);
        if (ready.failed) break;
        if (quitRequested) {
            run("quit");
            break;
        }
        if (resized.exchange(false)) view->OnInput(editor.pending());
        if (ready.woken) {
            for (const Event& event : queue.Take()) {
                Record(event);
                view->OnEvent(model, event, model.Apply(event));
            }
            if (recording != nullptr) recording->Flush();
            if (const size_t dropped = queue.TakeDropped()) {
                model.CountDropped(dropped);
                view->OnNote(model, std::to_string(dropped) + " events dropped: the console fell behind");
            }
        }
        if (model.TakeHint(WallClock::now())) {
            std::string hint;
            for (const std::string& line : HintLines(model)) hint += (hint.empty() ? "" : "\n") + line;
            view->OnNote(model, hint);
        }
        if (inputOpen && ready.input) {
            std::string bytes;
            const auto typed = [&](const std::string& line) {
                if (running && line.find_first_not_of(" \t") != std::string::npos) model.CountCommand();
                run(line);
            };
            if (!input.Read(&bytes) || !editor.Feed(bytes.data(), bytes.size(), typed)) {
                // End of input (Ctrl-D) ends the session as quit does.
                inputOpen = false;
                run("quit");
            }
        }
    }
    // What the worker delivered before the session closed.
    for (const Event& event : queue.Take()) {
        Record(event);
        view->OnEvent(model, event, model.Apply(event));
    }
    view->Refresh(model);
    // After the live view has given the screen back, so that it stays.
    view.reset();
    const WallClock::time_point now = WallClock::now();
    os::Write(SummaryText(model, now - started, now) + (live ? "\r\n" : "\n"));
    return 0;
}

}  // namespace

void InstallSignalHandlers() { os::HandleSignals(&OnQuit, &OnResize); }

}  // namespace console

int main(int argc, char** argv)
{
    console::Options options;
    if (const int parsed = console::ParseOptions(argc, argv, &options)) return parsed < 0 ? 0 : parsed;
    const bool recording = !options.recordPath.empty();
    if (!console::EventQueue::Instance().Open()) {
        fputs("olun-console: cannot make the wakeup that the SDK's callbacks raise\n", stderr);
        return 1;
    }
    console::InstallSignalHandlers();
    console::Recorder recorder;
    if (recording) {
        std::string error;
        if (!recorder.Open(options.recordPath, &error)) {
            fprintf(stderr, "olun-console: %s\n", error.c_str());
            return 1;
        }
        console::recording = &recorder;
    }
    // Given back as it was when main returns.
    console::os::TerminalMode terminal;
    const int status = options.tour ? console::RunTour(terminal.escapes())
                                    : console::RunInteractive(options.plain, terminal);
    if (recording && !recorder.Close()) {
        fprintf(stderr, "olun-console: could not write all of %s\n", options.recordPath.c_str());
        return 1;
    }
    return status;
}

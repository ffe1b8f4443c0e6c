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
#include "os.h"
#include "recorder.h"
#include "terminal.h"
#include "wide_text.h"

namespace console {

std::atomic<bool> quitRequested{false};
std::atomic<bool> resized{false};

namespace {

void OnQuit()
{
    quitRequested = true;
    EventQueue::Instance().Wake();
}

void OnResize()
{
    resized = true;
    EventQueue::Instance().Wake();
}

const char kUsage[] =
    "Usage: olun-console [--tour] [--plain] [--record FILE]\n"
    "\n"
    "Opens a session with the streaming server through the Olun PC SDK, shows every status\n"
    "entry and log line it reports, and runs commands typed on standard input (type help).\n"
    "\n"
    "  --tour    run a short scripted tour of every command and leave; the exit status is 0\n"
    "            when every expected answer came, 1 otherwise\n"
    "  --plain   one line per event even on a terminal (no live view)\n"
    "  --record FILE  write every status entry and log line, with its time, to FILE as a\n"
    "            script that olun-emulator --script FILE plays back (commands as comments)\n"
    "  --help    this text\n"
    "\n"
    "On a terminal the console keeps a live view; otherwise it prints lines such as\n"
    "  status 2005 FPS 72\n"
    "  log [TambPipeClient] Connect Ready \\n\n"
    "  result Olun_EnablePassthrough() = 1\n"
    "Against the emulator: OLUN_EMU_DIR=$(mktemp -d) bin/olun-emulator &, then olun-console with\n"
    "the same OLUN_EMU_DIR (scripts/demo does all of this).\n";

int RunInteractive(bool plain, os::TerminalMode& terminal)
{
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
            if (!input.Read(&bytes) || !editor.Feed(bytes.data(), bytes.size(), run)) {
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
    return 0;
}

}  // namespace

void InstallSignalHandlers() { os::HandleSignals(&OnQuit, &OnResize); }

}  // namespace console

int main(int argc, char** argv)
{
    bool tour = false, plain = false;
    const char* recordPath = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--record") == 0 && i + 1 < argc) {
            recordPath = argv[++i];
        } else if (strcmp(argv[i], "--tour") == 0) {
            tour = true;
        } else if (strcmp(argv[i], "--plain") == 0) {
            plain = true;
        } else if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(console::kUsage, stdout);
            return 0;
        } else {
            fprintf(stderr, "olun-console: unknown option %s (see --help)\n", argv[i]);
            return 2;
        }
    }
    if (!console::EventQueue::Instance().Open()) {
        fputs("olun-console: cannot make the wakeup that the SDK's callbacks raise\n", stderr);
        return 1;
    }
    console::InstallSignalHandlers();
    console::Recorder recorder;
    if (recordPath != nullptr) {
        std::string error;
        if (!recorder.Open(recordPath, &error)) {
            fprintf(stderr, "olun-console: %s\n", error.c_str());
            return 1;
        }
        console::recording = &recorder;
    }
    // Given back as it was when main returns.
    console::os::TerminalMode terminal;
    const int status = tour ? console::RunTour(terminal.escapes()) : console::RunInteractive(plain, terminal);
    if (recordPath != nullptr && !recorder.Close()) {
        fprintf(stderr, "olun-console: could not write all of %s\n", recordPath);
        return 1;
    }
    return status;
}

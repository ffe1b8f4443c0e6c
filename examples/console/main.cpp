// olun-console: a sample application of the Olun PC SDK. It uses the public
// header and the shared library only.
//
// The SDK calls back on its own worker thread; the callbacks queue what they
// get (event_queue.h) and the main thread, which waits on standard input and
// on the queue's eventfd with poll(), shows it and runs the typed commands.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "Olun_PC_SDK.h"
#include "app.h"
#include "console.h"
#include "event_queue.h"
#include "terminal.h"
#include "wide_text.h"

namespace console {

volatile sig_atomic_t quitRequested = 0;
volatile sig_atomic_t resized = 0;

namespace {

void OnSignal(int number)
{
    if (number == SIGWINCH) resized = 1;
    else quitRequested = 1;
    EventQueue::Instance().Wake();
}

const char kUsage[] =
    "Usage: olun-console [--tour] [--plain]\n"
    "\n"
    "Opens a session with the streaming server through the Olun PC SDK, shows every status\n"
    "entry and log line it reports, and runs commands typed on standard input (type help).\n"
    "\n"
    "  --tour    run a short scripted tour of every command and leave; the exit status is 0\n"
    "            when every expected answer came, 1 otherwise\n"
    "  --plain   one line per event even on a terminal (no live view)\n"
    "  --help    this text\n"
    "\n"
    "On a terminal the console keeps a live view; otherwise it prints lines such as\n"
    "  status 2005 FPS 72\n"
    "  log [TambPipeClient] Connect Ready \\n\n"
    "  result Olun_EnablePassthrough() = 1\n"
    "Against the emulator: OLUN_EMU_DIR=$(mktemp -d) bin/olun-emulator &, then olun-console with\n"
    "the same OLUN_EMU_DIR (scripts/demo does all of this).\n";

int RunInteractive(bool plain)
{
    const bool live = !plain && isatty(STDIN_FILENO) && isatty(STDOUT_FILENO) &&
                      (getenv("TERM") == nullptr || strcmp(getenv("TERM"), "dumb") != 0);
    Model model;
    std::unique_ptr<RawInput> raw;
    std::unique_ptr<View> view;
    if (live) {
        raw = std::make_unique<RawInput>();
        view = std::make_unique<LiveView>();
    } else {
        // A terminal echoes what is typed; piped input is echoed by the view.
        view = std::make_unique<PlainView>(!isatty(STDIN_FILENO));
    }
    LineEditor editor(live);
    EventQueue& queue = EventQueue::Instance();

    view->OnNote(model, "Olun console, SDK " + ToUtf8(Olun_SDKVersion()) + " (" + std::to_string(Olun_Version()) +
                            "). Opening a session; type help for the commands.");
    view->Refresh(model);
    bool running = true;
    auto run = [&](const std::string& line) {
        if (!running) return;
        const Outcome outcome = RunCommand(model, line);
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
        int timeout = -1;
        if (const auto due = model.HintDue()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - WallClock::now()).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, 60000));
        }
        pollfd fds[2] = {{queue.fd(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        const int ready = poll(fds, inputOpen ? 2 : 1, timeout);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) fds[0].revents = fds[1].revents = 0;
        if (quitRequested) {
            run("quit");
            break;
        }
        if (resized) {
            resized = 0;
            view->OnInput(editor.pending());
        }
        if (fds[0].revents & POLLIN) {
            for (const Event& event : queue.Take()) view->OnEvent(model, event, model.Apply(event));
            if (const size_t dropped = queue.TakeDropped()) {
                view->OnNote(model, std::to_string(dropped) + " events dropped: the console fell behind");
            }
        }
        if (model.TakeHint(WallClock::now())) {
            std::string hint;
            for (const std::string& line : HintLines(model)) hint += (hint.empty() ? "" : "\n") + line;
            view->OnNote(model, hint);
        }
        if (inputOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char bytes[512];
            const ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || !editor.Feed(bytes, static_cast<size_t>(n), run)) {
                // End of input (Ctrl-D) ends the session as quit does.
                inputOpen = false;
                run("quit");
            }
        }
    }
    // What the worker delivered before the session closed.
    for (const Event& event : queue.Take()) view->OnEvent(model, event, model.Apply(event));
    view->Refresh(model);
    return 0;
}

}  // namespace

void InstallSignalHandlers()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = &OnSignal;
    sigemptyset(&action.sa_mask);
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) sigaction(number, &action, nullptr);
}

}  // namespace console

int main(int argc, char** argv)
{
    bool tour = false, plain = false;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--tour") == 0) {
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
        perror("olun-console: eventfd");
        return 1;
    }
    console::InstallSignalHandlers();
    return tour ? console::RunTour() : console::RunInteractive(plain);
}

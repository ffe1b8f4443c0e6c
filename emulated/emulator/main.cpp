// olun-emulator: stands in for the streaming server on this machine.
#include <stdio.h>

#include <charconv>
#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "emulator/console.h"
#include "emulator/embedded.h"
#include "emulator/emulator.h"
#include "emulator/events.h"
#include "emulator/script.h"
#if OLUN_EMULATOR_WITH_PANEL
#  include "emulator/panel/panel.h"
#  include "emulator/panel/panel_feed.h"
#endif

namespace {

const char kUsage[] =
    "Usage: olun-emulator [options]\n"
    "\n"
    "Stands in for the streaming server: serves the status channel (status viewers of the\n"
    "server-management library) and the variable pipe \\\\.\\pipe\\Tamb_PC_SDK (pipe-variable\n"
    "clients), and prints every connection, command and variable it receives as one JSON\n"
    "object a line on standard output.\n"
    "\n"
    "Options:\n"
    "  --script FILE          read commands from FILE instead of standard input (a recording of\n"
    "                         olun-console --record plays back with its timing); the samples of\n"
    "                         examples/recordings/ are built in: --script\n"
    "                         examples/recordings/startup.olun plays one wherever no such file is\n"
    "  --speed X              every sleep and down takes MS / X (0.01 to 1000; default 1)\n"
    "  --loop                 with --script: play the script again and again\n"
    "  --no-periodic          no FPS reports and no draining Battery\n"
    "  --no-greeting          no status entries when a status viewer connects (pipe clients still\n"
    "                         get the variable table, Battery among it)\n"
    "  --quiet                both of the above, and no Battery at all: only what scripts and\n"
    "                         clients cause\n"
    "  --exit-on-eof          quit when the commands end (default: keep serving)\n"
    "  --fps-interval MS      time between FPS reports (default 1000)\n"
    "  --battery-interval MS  time between Battery steps (default 10000)\n"
    "  --seed N               seed of the FPS variation (default 1)\n"
    "  --max-connections N    clients per channel at one time (default 32); more are refused\n"
    "  --greeting-timeout MS  time a client has to send its whole greeting (default 5000)\n"
    "  --panel [PORT]         serve the control panel, a web page on 127.0.0.1:PORT (none or 0: a\n"
    "                         free port), and print {\"event\":\"panel\",\"url\":URL}: open URL\n"
    "  --help                 this text\n"
    "\n"
    "Endpoints: Unix sockets pipe-Tamb_Status and pipe-Tamb_PC_SDK in the directory named by\n"
    "OLUN_EMU_DIR, or else in $XDG_RUNTIME_DIR/olun-emu or /tmp/olun-emu-UID (created 0700; a\n"
    "directory that another user owns or can write is refused, and so is one below a directory\n"
    "that others could move it out of). One emulator a directory: it holds the lock file\n"
    "server.lock there while it runs. Clients of other users are refused.\n"
    "\n"
    "Started in the background from a terminal (olun-emulator &), it serves without reading the\n"
    "terminal, and reads commands from it again once brought to the foreground (fg).\n"
    "\n"
    "Default behaviour:\n"
    "  status viewer connects: HMD Ready=1, HMD Name=Olun Emulated HMD, Server Version=1.0.0-emulator,\n"
    "                          ConnectType=1, ServerState=1\n"
    "  pipe client connects:   every pipe variable, Battery among them (starts at 100)\n"
    "  every second:           FPS=70..74 to status viewers (after fps N: N)\n"
    "  every 10 seconds:       Battery one lower to pipe clients: 99, 98, ... down to 5, and the\n"
    "                          step after 5 gives 100 again\n"
    "  command EnablePassthrough (bool)           -> status Passthrough=1|0\n"
    "  command SET_O2T_PARAMETER PLAYER01PUM_GUNMODE=X -> status GunMode=X\n"
    "  variable SET_O2T_PARAMETER_{HMD,RCTRL,LCTRL} \"a=1;b=2\" -> stores, answers _RES = OK (or ERROR:...)\n"
    "  variable GET_O2T_PARAMETER_{HMD,RCTRL,LCTRL} \"a;b\"     -> answers _RES = a=1;b=2 (\"\" gives all)\n"
    "  variable CMD_EYE_CALIBRATION true          -> answers CMD_EYE_CALIBRATION_RES = done\n"
    "\n"
    "Output lines (one JSON object each, flushed):\n"
    "  {\"event\":\"ready\",\"dir\":D,\"status\":PATH,\"pipe\":PATH}     both endpoints listen\n"
    "  {\"channel\":C,\"event\":\"connected\",\"id\":N}                 a client was greeted\n"
    "  {\"channel\":C,\"event\":\"disconnected\",\"id\":N,\"reason\":R}\n"
    "  {\"channel\":C,\"event\":\"stalled\",\"id\":N}                   accepted during a stall\n"
    "  {\"channel\":C,\"event\":\"refused\"[,\"id\":N],\"reason\":R}     other user, too many, bad greeting\n"
    "  {\"channel\":C,\"event\":\"malformed\",\"id\":N,\"reason\":R}     bad frame; the connection is closed\n"
    "  {\"channel\":\"status\",\"op\":\"command\",\"id\":N,\"name\":S,\"type\":T,\"value\":V,\"flag\":F}\n"
    "  {\"channel\":\"pipe\",\"op\":\"set\",\"id\":N,\"name\":S,\"type\":T,\"value\":V,\"flag\":F}\n"
    "      C is \"status\" or \"pipe\"; T is \"bool\" (V true/false), \"int\" (V a number) or \"text\" (V a string)\n"
    "  {\"event\":\"ack\",\"command\":L}  {\"event\":\"error\",\"command\":L,\"reason\":R}\n"
    "  {\"event\":\"down\"}  {\"event\":\"up\"}  {\"event\":\"quit\"}\n"
    "  {\"event\":\"playing\",\"file\":F,\"speed\":X,\"loop\":B}  {\"event\":\"played\",\"file\":F,\"stopped\":B}\n"
    "  {\"event\":\"panel\",\"url\":URL}              the control panel listens (--panel)\n"
    "\n";

// What the command line asks for.
struct Settings {
    olun::emu::EmulatorOptions options;
    // Path of the script; empty means that commands come from standard input.
    std::string script;
    bool panel = false;
    // 0 lets the panel take a free port.
    int panelPort = 0;
};

// A number an option takes: its range, and what a valid one does.
struct NumberOption {
    NumberOption(const char* n, double l, double h, bool w, std::function<void(Settings&, double)> a)
        : name(n), low(l), high(h), whole(w), apply(std::move(a))
    {
    }

    // Only the pointer is kept, so it has to outlive this object; the callers pass string
    // literals.
    const char* name;
    // Both bounds are themselves allowed values.
    double low;
    double high;
    bool whole;
    // Called by Read with a value already checked against the range, so the casts in the callers'
    // functions rely on `low` and `high` fitting the target type.
    std::function<void(Settings&, double)> apply;
    std::string text;  // as given; empty when given without a value
    // Owned by the CLI::App in ReadCommandLine and valid only as long as that lives. Stays null
    // for the panel's port, which is read without being registered.
    CLI::Option* option = nullptr;

    std::string Range() const
    {
        char range[96];
        // %.0f writes a large bound in full: 3600000 stays 3600000, where %g would make it
        // 3.6e+06.
        if (whole)
            snprintf(range, sizeof range, "a whole number from %.0f to %.0f", low, high);
        else
            snprintf(range, sizeof range, "a number from %g to %g", low, high);
        return range;
    }

    // Empty, or why the text is no such number.
    std::string Read(Settings& settings) const
    {
        // Each option is registered with an optional value, so a missing one arrives here as empty
        // text and not as a parse error.
        if (text.empty()) return std::string(name) + " needs a value: " + Range();
        double value = 0;
        const char* end = text.data() + text.size();
        bool parsed;
        if (whole) {
            long long n = 0;
            const auto r = std::from_chars(text.data(), end, n);
            // The number must use up the whole text: for "12x" or "1.5" the parse succeeds but
            // stops early, and the text is refused. from_chars also takes no leading space or plus
            // sign.
            parsed = r.ec == std::errc() && r.ptr == end;
            // Too long to be held is out of range too, not a bad number.
            if (r.ec == std::errc::result_out_of_range && r.ptr == end) return OutOfRange();
            // Beyond 2^53 this may round, which does no harm: the ranges in use end far below
            // that.
            value = static_cast<double>(n);
        } else {
            const auto r = std::from_chars(text.data(), end, value);
            parsed = r.ec == std::errc() && r.ptr == end;
            if (r.ec == std::errc::result_out_of_range && r.ptr == end) return OutOfRange();
        }
        if (!parsed) return std::string(name) + ": \"" + text + "\" is not " + (whole ? "a whole number" : "a number");
        // Written as a negation so that NaN fails too: from_chars accepts "nan", and each
        // comparison with it is false, so `value < low || value > high` would let it through.
        if (!(value >= low && value <= high)) return OutOfRange();
        // The only step that changes `settings`; a refused value leaves them as they were.
        apply(settings, value);
        return {};
    }

    std::string OutOfRange() const { return std::string(name) + ": " + text + " is out of range: " + Range(); }
};

// Fills `settings`; -1 to go on, else the code to exit with (0 after --help).
int ReadCommandLine(int argc, char** argv, Settings& settings)
{
    using olun::emu::EmulatorOptions;
    auto& o = settings.options;
    CLI::App app("olun-emulator");
    // The help is this program's own text, and an unknown argument gets a
    // message of its own below.
    app.set_help_flag();
    app.allow_extras();
    // The flags and texts below are locals that parse() fills through references. They are carried
    // over into `settings` only once the checks have passed.
    bool help = false;
    app.add_flag("-h,--help", help);
    // A value that is missing is told as such: every option takes its value
    // if there is one, and an empty one is refused.
    std::string script;
    // Zero or one value, and the last wins when the option is repeated: "--script a --script b"
    // reads b.
    CLI::Option* scriptOption =
        app.add_option("--script", script)->expected(0, 1)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    bool loop = false, noPeriodic = false, noGreeting = false, quiet = false, exitOnEof = false;
    app.add_flag("--loop", loop);
    app.add_flag("--no-periodic", noPeriodic);
    app.add_flag("--no-greeting", noGreeting);
    app.add_flag("--quiet", quiet);
    app.add_flag("--exit-on-eof", exitOnEof);
    // Name, lowest, highest, whole or not, and where the value goes. The upper bounds keep the
    // casts in range: 0x7fffffff fits a uint32_t, and 3600000 an int.
    std::vector<NumberOption> numbers = {
        {"--speed", 0.01, 1000, false, [](Settings& s, double v) { s.options.script.speed = v; }},
        {"--fps-interval", 1, 3600000, true,
         [](Settings& s, double v) { s.options.model.fpsIntervalMs = static_cast<int>(v); }},
        {"--battery-interval", 1, 3600000, true,
         [](Settings& s, double v) { s.options.model.batteryIntervalMs = static_cast<int>(v); }},
        {"--seed", 0, 0x7fffffff, true, [](Settings& s, double v) { s.options.model.seed = static_cast<uint32_t>(v); }},
        {"--max-connections", 1, 100000, true,
         [](Settings& s, double v) { s.options.server.maxConnections = static_cast<size_t>(v); }},
        {"--greeting-timeout", 1, 3600000, true,
         [](Settings& s, double v) { s.options.server.greetingTimeoutMs = static_cast<int>(v); }},
    };
    std::string panel;
    CLI::Option* panelOption =
        app.add_option("--panel", panel)->expected(0, 1)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    // add_option keeps a reference to n.text, so `numbers` must not grow or be reordered from here
    // until parse() has run; that would leave the references pointing at the wrong strings.
    for (NumberOption& n : numbers)
        n.option =
            app.add_option(n.name, n.text)->expected(0, 1)->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        fprintf(stderr, "olun-emulator: %s (see --help)\n", e.what());
        // 2 stands for a bad command line; main returns 1 when something fails to start.
        return 2;
    }
    // Looked at before the extra arguments and the values, so "--help --speed 0" still prints the
    // help and exits with 0.
    if (help) {
        fputs(kUsage, stdout);
        fputs(olun::emu::kScriptHelp, stdout);
        return 0;
    }
    const std::vector<std::string> extras = app.remaining();
    if (!extras.empty()) {
        const std::string& first = extras.front();
        // A lone "-" counts as an unexpected argument, not as an option.
        if (first.size() > 1 && first[0] == '-')
            fprintf(stderr, "olun-emulator: unknown option %s (see --help)\n", first.c_str());
        else
            fprintf(stderr, "olun-emulator: unexpected argument %s (see --help)\n", first.c_str());
        return 2;
    }
    // count() tells an option given without a value from one not given at all; the text is empty
    // in both cases.
    if (scriptOption->count() > 0 && script.empty()) {
        fprintf(stderr, "olun-emulator: --script needs a value: FILE\n");
        return 2;
    }
    for (const NumberOption& n : numbers) {
        // An option that was not given keeps the default from its struct.
        if (n.option->count() == 0) continue;
        const std::string why = n.Read(settings);
        if (!why.empty()) {
            fprintf(stderr, "olun-emulator: %s\n", why.c_str());
            return 2;
        }
    }
    if (panelOption->count() > 0) {
#if OLUN_EMULATOR_WITH_PANEL
        settings.panel = true;
        // Not in the table above because a missing value is allowed here: "--panel" alone skips
        // Read and leaves the port at 0, "--panel 8080" sets 8080, and "--panel 70000" is out of
        // range.
        NumberOption port("--panel", 0, 65535, true, [](Settings& s, double v) { s.panelPort = static_cast<int>(v); });
        port.text = panel;
        const std::string why = panel.empty() ? std::string() : port.Read(settings);
        if (!why.empty()) {
            fprintf(stderr, "olun-emulator: %s\n", why.c_str());
            return 2;
        }
#else
        // The option is registered in this build too, so that it gets this explanation and not
        // "unknown option".
        fprintf(stderr,
                "olun-emulator: --panel: this emulator was built without its control panel (it needs "
                "cpp-httplib, nlohmann-json and uPlot; see docs/emulator.md)\n");
        return 2;
#endif
    }
    // Makes Emulator::Open create the second command queue, without which Submit returns false.
    o.panelCommands = settings.panel;
    settings.script = script;
    o.script.loop = loop;
    o.script.quitAtEnd = exitOnEof;
    // --quiet implies both switches. They are only ever turned off here; otherwise the defaults of
    // ModelOptions hold.
    if (noPeriodic || quiet) o.model.periodic = false;
    if (noGreeting || quiet) o.model.greeting = false;
    // An empty value was refused above, so an empty path here means that --script was not given.
    if (loop && script.empty()) {
        fprintf(stderr, "olun-emulator: --loop needs --script FILE\n");
        return 2;
    }
    return -1;
}

// Takes no lock: while the emulator runs, this is called under the emulator's print lock, which
// keeps lines whole. The flush lets a program reading from a pipe see each line at once, since
// stdout is usually block-buffered there.
void PrintLine(const std::string& line)
{
    fwrite(line.data(), 1, line.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    Settings settings;
    if (const int exitCode = ReadCommandLine(argc, argv, settings); exitCode >= 0) return exitCode;
    const olun::emu::EmulatorOptions& options = settings.options;
    const std::string& script = settings.script;

    olun::emu::Console console;
    std::string error;
    // A sample recording is found by its name where no such file opens, as
    // play finds it.
    if (!console.Open(script, &error)) {
        const olun::emu::EmbeddedFile* sample = olun::emu::kSampleRecordings.Find(script);
        if (sample == nullptr || !console.OpenText(sample->text(), &error)) {
            fprintf(stderr, "olun-emulator: %s\n", error.c_str());
            return 1;
        }
    }
    // Every event is printed; with the panel, its pages are shown each one too.
    olun::emu::LinePrinter printer(PrintLine);
    olun::emu::EventSinks sinks;
    sinks.Add(printer);
#if OLUN_EMULATOR_WITH_PANEL
    olun::emu::PanelFeed feed;
    if (settings.panel) sinks.Add(feed);
#endif
    olun::emu::EmulatorHooks hooks;
    hooks.onQuit = [&] { console.Wake(); };
    hooks.onRoom = [&] { console.Room(); };
    olun::emu::Emulator emulator(options, sinks, hooks);
#if OLUN_EMULATOR_WITH_PANEL
    olun::emu::PanelOptions panelOptions;
    panelOptions.http.port = settings.panelPort;
    olun::emu::Panel panel(panelOptions, emulator, feed);
    // Its port is taken before the emulator serves, so that one in use ends the start.
    if (settings.panel && !panel.Bind(&error)) {
        fprintf(stderr, "olun-emulator: %s\n", error.c_str());
        return 1;
    }
#endif
    if (!emulator.Open(&error)) {
        fprintf(stderr, "olun-emulator: %s\n", error.c_str());
        return 1;
    }
#if OLUN_EMULATOR_WITH_PANEL
    if (settings.panel) {
        if (!panel.Start(&error)) {
            fprintf(stderr, "olun-emulator: %s\n", error.c_str());
            return 1;
        }
        emulator.Report(olun::emu::event::PanelListens{panel.Url()});
    }
#endif

    // This thread reads the commands and waits for the signals; the commands
    // run on the emulator's own thread, so that a blocking one (down, sleep,
    // wait-client) never keeps a signal from being seen.
    // It reads no faster than the commands run: past the queue's limit it
    // waits for room.
    if (console.ReadLines([&](const std::string& line) { emulator.Push(line); }, [&] { return emulator.HasRoom(); }) ==
        olun::emu::Console::kInputEnded) {
        emulator.EndOfInput();
        console.WaitForEnd();
    }
#if OLUN_EMULATOR_WITH_PANEL
    panel.Stop();
#endif
    emulator.Close();
    printer.Report(olun::emu::event::Quit{});
    return 0;
}

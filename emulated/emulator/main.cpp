// olun-emulator: stands in for the streaming server on this machine.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "emulator/console.h"
#include "emulator/emulator.h"
#include "emulator/script.h"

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
    "                         olun-console --record plays back with its timing)\n"
    "  --speed X              every sleep and down takes MS / X (0.01 to 1000; default 1)\n"
    "  --loop                 with --script: play the script again and again\n"
    "  --no-periodic          no FPS reports and no draining Battery\n"
    "  --no-greeting          no status entries and no Battery variable on connect\n"
    "  --quiet                both of the above: only what scripts and clients cause\n"
    "  --exit-on-eof          quit when the commands end (default: keep serving)\n"
    "  --fps-interval MS      time between FPS reports (default 1000)\n"
    "  --battery-interval MS  time between Battery steps (default 10000)\n"
    "  --seed N               seed of the FPS variation (default 1)\n"
    "  --max-connections N    clients per channel at one time (default 32); more are refused\n"
    "  --greeting-timeout MS  time a client has to send its whole greeting (default 5000)\n"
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
    "\n";

bool ParseInt(const char* text, long low, long high, long* out)
{
    char* end = nullptr;
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != 0 || v < low || v > high) return false;
    *out = v;
    return true;
}

void PrintLine(const std::string& line)
{
    fwrite(line.data(), 1, line.size(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    olun::emu::EmulatorOptions options;
    std::string script;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](long low, long high, long* out) {
            if (i + 1 >= argc || !ParseInt(argv[i + 1], low, high, out)) {
                fprintf(stderr, "olun-emulator: %s needs a number from %ld to %ld\n", a.c_str(), low, high);
                exit(2);
            }
            ++i;
        };
        long n = 0;
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            fputs(olun::emu::kScriptHelp, stdout);
            return 0;
        } else if (a == "--script" && i + 1 < argc) {
            script = argv[++i];
        } else if (a == "--speed" && i + 1 < argc) {
            char* end = nullptr;
            const double x = strtod(argv[++i], &end);
            if (end == argv[i] || *end != 0 || !(x >= 0.01 && x <= 1000)) {
                fprintf(stderr, "olun-emulator: --speed needs a number from 0.01 to 1000\n");
                return 2;
            }
            options.script.speed = x;
        } else if (a == "--loop") {
            options.script.loop = true;
        } else if (a == "--no-periodic") {
            options.model.periodic = false;
        } else if (a == "--no-greeting") {
            options.model.greeting = false;
        } else if (a == "--quiet") {
            options.model.periodic = false;
            options.model.greeting = false;
        } else if (a == "--exit-on-eof") {
            options.script.quitAtEnd = true;
        } else if (a == "--fps-interval") {
            value(1, 3600000, &n);
            options.model.fpsIntervalMs = static_cast<int>(n);
        } else if (a == "--battery-interval") {
            value(1, 3600000, &n);
            options.model.batteryIntervalMs = static_cast<int>(n);
        } else if (a == "--max-connections") {
            value(1, 100000, &n);
            options.server.maxConnections = static_cast<size_t>(n);
        } else if (a == "--greeting-timeout") {
            value(1, 3600000, &n);
            options.server.greetingTimeoutMs = static_cast<int>(n);
        } else if (a == "--seed") {
            value(0, 0x7fffffff, &n);
            options.model.seed = static_cast<uint32_t>(n);
        } else {
            fprintf(stderr, "olun-emulator: unknown option %s (see --help)\n", a.c_str());
            return 2;
        }
    }

    if (options.script.loop && script.empty()) {
        fprintf(stderr, "olun-emulator: --loop needs --script FILE\n");
        return 2;
    }

    olun::emu::Console console;
    std::string error;
    if (!console.Open(script, &error)) {
        fprintf(stderr, "olun-emulator: %s\n", error.c_str());
        return 1;
    }
    olun::emu::Emulator emulator(
        options, PrintLine, [&] { console.Wake(); }, [&] { console.Room(); });
    if (!emulator.Open(&error)) {
        fprintf(stderr, "olun-emulator: %s\n", error.c_str());
        return 1;
    }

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
    emulator.Close();
    PrintLine("{\"event\":\"quit\"}");
    return 0;
}

// The console's command line, parsed with CLI11. Apart from the rest so
// that CLI11, which is slow to compile, is compiled once and without
// optimisation (CMakeLists.txt): a command line is parsed once.
#include "options.h"

#include <stdio.h>

#include <CLI/CLI.hpp>
#include <string>

namespace console {

namespace {

const char kUsage[] =
    "Usage: olun-console [--tour] [--plain] [--record FILE]\n"
    "\n"
    "Opens a session with the streaming server through the Olun PC SDK, shows every status\n"
    "entry and log line it reports, and runs commands typed on standard input (type help).\n"
    "\n"
    "  --tour    run a short scripted tour of every command and leave; the exit status is 0\n"
    "            when every expected answer came, 1 otherwise, 130 when Ctrl-C stopped it\n"
    "  --plain   one line per event even on a terminal (no live view)\n"
    "  --record FILE  write every status entry and log line, with its time, to FILE as a\n"
    "            script that olun-emulator --script FILE plays back (commands as comments)\n"
    "  --help    this text\n"
    "\n"
    "On a terminal the console keeps a live view; otherwise it prints lines such as\n"
    "  status 2005 FPS 72\n"
    "  log [TambPipeClient] Connect Ready \\n\n"
    "  result Olun_EnablePassthrough() = 1\n"
    "When it quits it prints a summary: time, the pipe link's connected time, the status\n"
    "entries, log lines and commands.\n"
    "Against the emulator: OLUN_EMU_DIR=$(mktemp -d) bin/olun-emulator &, then olun-console with\n"
    "the same OLUN_EMU_DIR (scripts/demo does all of this).\n";

// A command line that cannot be run gets one line on standard error, saying
// what is wrong with it, and exit status 2.
int Refuse(const std::string& what)
{
    fprintf(stderr, "olun-console: %s (see --help)\n", what.c_str());
    return 2;
}

}  // namespace

int ParseOptions(int argc, char** argv, Options* options)
{
    CLI::App app("", "olun-console");
    app.set_help_flag("-h,--help");
    app.add_flag("--tour", options->tour)->disable_flag_override();
    app.add_flag("--plain", options->plain)->disable_flag_override();
    // Zero or one value, so that a missing FILE is told as such rather than
    // as the option that follows it taken for a file name.
    CLI::Option* record = app.add_option("--record", options->recordPath)->expected(0, 1)->take_last();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        fputs(kUsage, stdout);
        return -1;
    } catch (const CLI::ExtrasError&) {
        const std::string first = app.remaining().empty() ? std::string("?") : app.remaining().front();
        return Refuse(first.size() > 1 && first[0] == '-' ? "unknown option " + first
                                                          : "unexpected argument " + first + ": options only");
    } catch (const CLI::ConversionError&) {
        // A flag given a value (--tour=yes): CLI11 reports one that does
        // not convert and one that would override the flag differently.
        return Refuse("--tour, --plain and --help take no value");
    } catch (const CLI::ArgumentMismatch&) {
        return Refuse("--tour, --plain and --help take no value");
    } catch (const CLI::ParseError& error) {
        return Refuse(error.what());
    }
    if (record->count() > 0 && options->recordPath.empty()) return Refuse("--record needs a file name: --record FILE");
    return 0;
}

}  // namespace console

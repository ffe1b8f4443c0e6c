// The emulator's command language: one command a line, from a script file
// or standard input. `olun-emulator --help` and docs/emulator.md list them.
#ifndef OLUN_EMULATED_EMULATOR_SCRIPT_H
#define OLUN_EMULATED_EMULATOR_SCRIPT_H

#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace olun::emu {

enum class Channel { kStatus, kPipe, kBoth };

struct ScriptCommand {
    enum Kind {
        kNothing,      // blank line or comment
        kStatus,       // status NAME=VALUE
        kVarText,      // var NAME=VALUE
        kVarBool,      // bool NAME=0|1|true|false
        kVarInt,       // int NAME=N
        kFps,          // fps N
        kBattery,      // battery N
        kServerState,  // server-state N
        kConnectType,  // connect-type N
        kDrop,         // drop [status|pipe|all]
        kDown,         // down MS
        kStall,        // stall
        kResume,       // resume
        kRaw,          // raw status|pipe HEX
        kWireVersion,  // wire-version N
        kPeriodic,     // periodic on|off
        kWaitClient,   // wait-client status|pipe [TIMEOUT_MS]
        kSleep,        // sleep MS
        kHelp,         // help
        kQuit,         // quit
    };
    Kind kind = kNothing;
    Channel channel = Channel::kBoth;
    std::string name;
    std::string value;
    bool flag = false;
    int64_t number = 0;
    std::vector<uint8_t> bytes;
};

// Parses one line (without its line end). Nothing, with `*error`, for a
// line that is not a command.
std::optional<ScriptCommand> ParseScriptLine(const std::string& line, std::string* error);

extern const char kScriptHelp[];

}  // namespace olun::emu

#endif

// The emulator's command language: one command a line, from a script file
// or standard input. `olun-emulator --help` and docs/emulator.md list them.
#ifndef OLUN_EMULATED_EMULATOR_SCRIPT_H
#define OLUN_EMULATED_EMULATOR_SCRIPT_H

#include <stdint.h>

#include <optional>
#include <string>
#include <string_view>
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
        kGreeting,     // greeting on|off
        kWaitClient,   // wait-client status|pipe [TIMEOUT_MS]
        kSleep,        // sleep MS
        kPlay,         // play [--speed X] [--loop] FILE
        kStop,         // stop
        kHelp,         // help
        kQuit,         // quit
    };
    Kind kind = kNothing;
    Channel channel = Channel::kBoth;
    std::string name;  // UTF-8; a lone surrogate shows as U+FFFD
    std::string value;
    // status, var, bool, int: the name and value with their escapes decoded,
    // unit for unit as they go on the wire.
    std::u16string wideName;
    std::u16string wideValue;
    bool flag = false;  // bool: the value; periodic, greeting: on; play: --loop
    int64_t number = 0;
    double speed = 1.0;  // play
    std::vector<uint8_t> bytes;
};

// Parses one line (without its line end). Nothing, with `*error`, for a
// line that is not a command.
//
// The NAME and VALUE of status, var, bool and int take escapes, so that any
// text can be written on one line: \\ \= \n \r \t and \uXXXX (one UTF-16
// code unit; a pair of surrogates makes one character, a lone one stays as it
// is). Without escapes a name is trimmed and a value keeps everything after
// the first '=' up to the last character that is not a blank.
std::optional<ScriptCommand> ParseScriptLine(const std::string& line, std::string* error);

// The escaped form of a name or value, which ParseScriptLine turns back into
// exactly `text`: only ASCII from 0x20 to 0x7E, '=' escaped in names, a
// blank at either end of a name or at the end of a value escaped.
std::string EscapeScriptText(std::u16string_view text, bool isName);

extern const char kScriptHelp[];

}  // namespace olun::emu

#endif

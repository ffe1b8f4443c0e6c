#include "emulator/script.h"

#include <charconv>

#include "script_text.h"
#include "wire/wire.h"

namespace olun::emu {
namespace {

// Strips spaces, tabs and carriage returns, the last so that a line from a file with CRLF ends
// reads like any other. A text of blanks alone gives an empty one.
std::string Trim(const std::string& s)
{
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// The whole text must be a decimal integer: "12x", "+5", " 5" and "" fail, and so does a number
// too big for 64 bits. *out may hold a value even on false: with a range of 0 to 100, "101" is
// refused after 101 was stored.
bool ParseNumber(const std::string& s, int64_t low, int64_t high, int64_t* out)
{
    const char* end = s.data() + s.size();
    auto [p, ec] = std::from_chars(s.data(), end, *out);
    return ec == std::errc() && p == end && !s.empty() && *out >= low && *out <= high;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes the escapes of a name or value; raw text between them is UTF-8.
bool Unescape(const std::string& text, std::u16string* out, std::string* error)
{
    out->clear();
    // Start of the raw text not yet copied. Each escape first flushes the run before it, so a
    // character of several UTF-8 bytes is converted whole. A backslash byte never occurs inside
    // such a character, so the search by byte is sound.
    size_t plain = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') continue;
        *out += wire::FromUtf8(std::string_view(text).substr(plain, i - plain));
        if (i + 1 >= text.size()) {
            *error = "a backslash at the end (write \\\\ for one)";
            return false;
        }
        const char e = text[++i];
        switch (e) {
        case '\\': *out += u'\\'; break;
        case '=': *out += u'='; break;
        case 'n': *out += u'\n'; break;
        case 'r': *out += u'\r'; break;
        case 't': *out += u'\t'; break;
        case 'u': {
            unsigned unit = 0;
            for (int k = 1; k <= 4; ++k) {
                // i stands on the 'u', so the digits are at i + 1 to i + 4; a text that ends too
                // soon counts as a bad digit.
                const int d = i + k < text.size() ? HexDigit(text[i + k]) : -1;
                if (d < 0) {
                    *error = "\\u needs four hex digits";
                    return false;
                }
                unit = unit * 16 + static_cast<unsigned>(d);
            }
            *out += static_cast<char16_t>(unit);
            // Onto the last digit; the loop's own step then goes past it.
            i += 4;
            break;
        }
        default: *error = std::string("unknown escape \\") + e + " (write \\\\ for a backslash)"; return false;
        }
        plain = i + 1;
    }
    *out += wire::FromUtf8(std::string_view(text).substr(plain));
    return true;
}

// NAME=VALUE: the name is everything before the first '=' that is not
// escaped (trimmed), the value everything after it, kept as written.
bool SplitAssignment(const std::string& rest, ScriptCommand* c, std::string* error)
{
    // A backslash takes the next character with it, so an escaped '=' does not end the name: in
    // a\=b=c the index goes 0, 1, 3, 4, which gives the name a=b and the value c. A backslash at
    // the very end carries the index past the size, hence the >= below.
    size_t eq = 0;
    while (eq < rest.size() && rest[eq] != '=') eq += rest[eq] == '\\' ? 2 : 1;
    if (eq >= rest.size()) {
        *error = "expected NAME=VALUE";
        return false;
    }
    if (!Unescape(Trim(rest.substr(0, eq)), &c->wideName, error) ||
        !Unescape(rest.substr(eq + 1), &c->wideValue, error))
        return false;
    c->name = wire::ToUtf8(c->wideName);
    c->value = wire::ToUtf8(c->wideValue);
    // Only the name has to hold something; "status A=" is accepted with an empty value.
    if (c->name.empty()) {
        *error = "empty name";
        return false;
    }
    // What the wire cannot carry would be acknowledged and then never sent.
    if (c->wideName.find(u'\0') != std::u16string::npos || c->wideValue.find(u'\0') != std::u16string::npos) {
        *error = "a name or value cannot hold \\u0000: the wire carries no null code unit";
        return false;
    }
    // Both limits count UTF-16 units, not characters or UTF-8 bytes: a character outside the basic
    // plane uses two.
    if (c->wideName.size() > wire::kMaxNameUnits) {
        *error = "a name of more than " + std::to_string(wire::kMaxNameUnits) + " code units cannot be sent";
        return false;
    }
    if (c->wideValue.size() > wire::kMaxTextUnits) {
        *error = "a value of more than " + std::to_string(wire::kMaxTextUnits) + " code units cannot be sent";
        return false;
    }
    return true;
}

// An empty word means both channels only where allowBoth is set, as for a bare "drop". On false
// *out is left as it was.
bool ParseChannel(const std::string& word, bool allowBoth, Channel* out)
{
    if (word == "status")
        *out = Channel::kStatus;
    else if (word == "pipe")
        *out = Channel::kPipe;
    else if (allowBoth && (word == "all" || word.empty()))
        *out = Channel::kBoth;
    else
        return false;
    return true;
}

bool ParseOnOff(const std::string& word, bool* out)
{
    if (word != "on" && word != "off") return false;
    *out = word == "on";
    return true;
}

}  // namespace

std::optional<ScriptCommand> ParseScriptLine(const std::string& rawLine, std::string* error)
{
    const std::string line = Trim(rawLine);
    ScriptCommand c;
    // A blank line or comment is a success of kind kNothing, not an error. '#' counts only as the
    // first character after the blanks, so "status A=#1" keeps it in the value.
    if (line.empty() || line[0] == '#') return c;
    const size_t space = line.find_first_of(" \t");
    // Without a blank, space is npos and substr takes the whole line.
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : Trim(line.substr(space + 1));
    const size_t restSpace = rest.find_first_of(" \t");
    const std::string first = rest.substr(0, restSpace);
    // The second part is everything after the first word, not one word: "drop status now please"
    // gives "now please", which drop then refuses.
    const std::string second = restSpace == std::string::npos ? std::string() : Trim(rest.substr(restSpace + 1));

    // Puts the verb before the reason, so the callers pass the reason alone.
    auto fail = [&](std::string why) -> std::optional<ScriptCommand> {
        *error = verb + ": " + why;
        return std::nullopt;
    };
    auto noArguments = [&](ScriptCommand::Kind kind) -> std::optional<ScriptCommand> {
        if (!rest.empty()) return fail("takes no arguments");
        c.kind = kind;
        return c;
    };

    if (verb == "status" || verb == "var" || verb == "bool" || verb == "int") {
        std::string why;
        if (!SplitAssignment(rest, &c, &why)) return fail(why);
        if (verb == "status") {
            c.kind = ScriptCommand::kStatus;
        } else if (verb == "var") {
            c.kind = ScriptCommand::kVarText;
        } else if (verb == "bool") {
            c.kind = ScriptCommand::kVarBool;
            // The check ignores blanks around the value, so "bool A= true" works, while c.value
            // keeps them.
            const std::string v = Trim(c.value);
            if (v == "1" || v == "true")
                c.flag = true;
            else if (v == "0" || v == "false")
                c.flag = false;
            else
                return fail("value must be 0, 1, true or false");
        } else {
            c.kind = ScriptCommand::kVarInt;
            // The bounds make sure that the 64-bit number fits a 32-bit integer: 2147483647
            // passes, 2147483648 does not.
            if (!ParseNumber(Trim(c.value), INT32_MIN, INT32_MAX, &c.number))
                return fail("value must be a 32-bit integer");
        }
        return c;
    }
    if (verb == "fps" || verb == "battery" || verb == "server-state" || verb == "connect-type") {
        const bool fps = verb == "fps";
        const bool battery = verb == "battery";
        // Both ends are allowed: battery takes 0 and 100, fps takes 1 but not 0. The other two
        // verbs take the full 32-bit range, negative numbers included.
        const int64_t low = fps ? 1 : battery ? 0 : INT32_MIN;
        const int64_t high = fps ? 1000 : battery ? 100 : INT32_MAX;
        if (!ParseNumber(rest, low, high, &c.number))
            return fail("expected a number from " + std::to_string(low) + " to " + std::to_string(high));
        c.kind = fps                      ? ScriptCommand::kFps
                 : battery                ? ScriptCommand::kBattery
                 : verb == "server-state" ? ScriptCommand::kServerState
                                          : ScriptCommand::kConnectType;
        return c;
    }
    if (verb == "drop") {
        // An unexpected second word is refused rather than ignored, so a mistyped line drops no
        // connections.
        if (!second.empty() || !ParseChannel(first, true, &c.channel)) return fail("expected status, pipe or all");
        c.kind = ScriptCommand::kDrop;
        return c;
    }
    if (verb == "down" || verb == "sleep") {
        // At most one hour, and 0 is allowed. The whole rest is parsed, so a second word or a unit
        // such as "5s" fails.
        if (!ParseNumber(rest, 0, 3600000, &c.number)) return fail("expected milliseconds (0 to 3600000)");
        c.kind = verb == "down" ? ScriptCommand::kDown : ScriptCommand::kSleep;
        return c;
    }
    if (verb == "play") {
        // Options first, then the file: everything after them, spaces and all.
        std::string left = rest;
        // Each round takes one option off the front of left and ends at the first word without
        // "--". "--loop my file.txt" therefore leaves "my file.txt", and an option written after
        // the file becomes part of its name. When nothing is left the word is empty, which ends
        // the loop too.
        for (;;) {
            const size_t end = left.find_first_of(" \t");
            const std::string word = left.substr(0, end);
            if (word.rfind("--", 0) != 0) break;
            left = end == std::string::npos ? std::string() : Trim(left.substr(end + 1));
            if (word == "--loop") {
                c.flag = true;
            } else if (word == "--speed") {
                const size_t valueEnd = left.find_first_of(" \t");
                const std::string value = left.substr(0, valueEnd);
                const char* last = value.data() + value.size();
                const auto [at, ec] = std::from_chars(value.data(), last, c.speed);
                // Written as "not within the range" because from_chars accepts "nan", for which
                // every comparison is false; testing for below or above would let it through. When
                // --speed is given twice, the last one counts.
                if (value.empty() || ec != std::errc() || at != last || !(c.speed >= 0.01 && c.speed <= 1000))
                    return fail("--speed needs a number from 0.01 to 1000");
                left = valueEnd == std::string::npos ? std::string() : Trim(left.substr(valueEnd + 1));
            } else {
                return fail("unknown option " + word + " (--speed X, --loop)");
            }
        }
        if (left.empty()) return fail("expected a file: play [--speed X] [--loop] FILE");
        // Taken as written, without decoding escapes, so the backslashes of a Windows path stay.
        c.value = left;
        c.kind = ScriptCommand::kPlay;
        return c;
    }
    if (verb == "stop") return noArguments(ScriptCommand::kStop);
    if (verb == "stall") return noArguments(ScriptCommand::kStall);
    if (verb == "resume") return noArguments(ScriptCommand::kResume);
    if (verb == "quit") return noArguments(ScriptCommand::kQuit);
    if (verb == "help") return noArguments(ScriptCommand::kHelp);
    if (verb == "raw") {
        if (!ParseChannel(first, false, &c.channel)) return fail("expected status or pipe");
        std::string hex;
        // Blanks may stand anywhere between the digits: "01 0A ff" and "010Aff" both give the
        // bytes 1, 10 and 255.
        for (char ch : second)
            if (ch != ' ' && ch != '\t') hex.push_back(ch);
        // Checked before the loop, which reads two digits a round and would otherwise run past the
        // last one.
        if (hex.empty() || hex.size() % 2 != 0) return fail("expected an even number of hex digits");
        for (size_t i = 0; i < hex.size(); i += 2) {
            const int hi = HexDigit(hex[i]);
            const int lo = HexDigit(hex[i + 1]);
            if (hi < 0 || lo < 0) return fail("not a hex digit");
            // The high digit comes first: "1F" is 1 * 16 + 15 = 31.
            c.bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
        }
        c.kind = ScriptCommand::kRaw;
        return c;
    }
    if (verb == "wire-version") {
        // The range of an unsigned 16-bit number.
        if (!ParseNumber(rest, 0, 65535, &c.number)) return fail("expected a version number 0 to 65535");
        c.kind = ScriptCommand::kWireVersion;
        return c;
    }
    if (verb == "greeting") {
        // The whole rest is compared, so "on" with another word after it fails, and so does "ON".
        if (!ParseOnOff(rest, &c.flag)) return fail("expected on or off");
        c.kind = ScriptCommand::kGreeting;
        return c;
    }
    if (verb == "periodic") {
        if (!ParseOnOff(rest, &c.flag)) return fail("expected on or off");
        c.kind = ScriptCommand::kPeriodic;
        return c;
    }
    if (verb == "wait-client") {
        if (!ParseChannel(first, false, &c.channel)) return fail("expected status or pipe");
        // The default stands when no timeout is given; a given one overwrites it, and 0 is
        // accepted.
        c.number = 10000;
        if (!second.empty() && !ParseNumber(second, 0, 3600000, &c.number))
            return fail("expected a timeout in milliseconds");
        c.kind = ScriptCommand::kWaitClient;
        return c;
    }
    *error = "unknown command \"" + verb + "\"";
    return std::nullopt;
}

// The way back from Unescape. It may write only escapes that Unescape knows, or the text would not
// read back.
std::string EscapeScriptText(std::u16string_view text, bool isName) { return olun::script::EscapeText(text, isName); }

const char kScriptHelp[] =
    "Commands (one a line, from --script FILE or standard input; '#' starts a comment):\n"
    "  status NAME=VALUE      send a status entry to every status viewer (NAME may hold spaces)\n"
    "  var NAME=VALUE         set a text variable and push it to every pipe client; the SDK keeps\n"
    "                         one value pending per name, the newest, so a name sent twice before\n"
    "                         the application got the first reaches it once, with the newest value\n"
    "  bool NAME=0|1          set a Boolean variable and push it to every pipe client\n"
    "  int NAME=N             set an integer variable and push it to every pipe client\n"
    "  fps N                  frame rate N (1 to 1000) to status viewers now and in every FPS report\n"
    "  battery N              Battery N (0 to 100) to pipe clients now; the steps go on from N\n"
    "  server-state N         ServerState N to status viewers now and in the greeting from now on\n"
    "  connect-type N         ConnectType N to status viewers now and in the greeting from now on\n"
    "  drop [status|pipe|all] close the connections of one channel or of both\n"
    "  down MS                close both endpoints and all connections, stay away MS ms, come back\n"
    "  stall                  drop all connections; accept new ones but never answer them\n"
    "  resume                 drop the stalled connections and answer again\n"
    "  raw status|pipe HEX    send these bytes as they are to every client of the channel\n"
    "  wire-version N         announce protocol version N to clients that connect from now on\n"
    "  periodic on|off        start or stop the FPS and Battery reports\n"
    "  greeting on|off        whether clients greeted from now on get the greeting entries (status\n"
    "                         viewers) and the variable table (pipe clients)\n"
    "  wait-client status|pipe [MS]  wait (default 10000 ms) until a client of the channel is greeted;\n"
    "                         acknowledged after its connected line\n"
    "  sleep MS               pause the script\n"
    "  play [--speed X] [--loop] FILE  play a script or recording beside these commands: a file\n"
    "                         each of whose lines is one of these commands (a sample of\n"
    "                         examples/recordings/ by that path is built in); a play ends the\n"
    "                         one before\n"
    "  stop                   end the recording that plays\n"
    "  help                   this list (plain text, not JSON)\n"
    "  quit                   close everything and exit\n"
    "In the NAME and VALUE of status, var, bool and int: \\\\ \\= \\n \\r \\t and \\uXXXX (a UTF-16 unit).\n"
    "Every command is answered on standard output with {\"event\":\"ack\",\"command\":...} once done,\n"
    "or {\"event\":\"error\",\"command\":...,\"reason\":...}.\n";

}  // namespace olun::emu

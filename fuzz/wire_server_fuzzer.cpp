// The wire decoder on the server side (the emulator, reading what a client
// sends), and how the emulator reports what it received: the client's hello
// is checked against the channel's role, and every command and set becomes
// one JSON line that must be a single line of valid UTF-8 whose strings
// read back as exactly the texts received, lone surrogates included.
#include <string>

#include "emulator/json.h"
#include "wire_harness.h"

namespace {

using olun::fuzz::Check;

// Reads the JSON string that starts at `line[*pos]` (the opening quote).
std::u16string ReadJsonString(const std::string& line, size_t* pos)
{
    Check(*pos < line.size() && line[*pos] == '"');
    std::string utf8;
    std::u16string out;
    auto flush = [&] {
        out += olun::wire::FromUtf8(utf8);
        utf8.clear();
    };
    for (size_t i = *pos + 1; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '"') {
            flush();
            *pos = i + 1;
            return out;
        }
        if (c != '\\') {
            utf8.push_back(c);
            continue;
        }
        Check(i + 1 < line.size());
        const char e = line[++i];
        switch (e) {
        case '"': utf8.push_back('"'); break;
        case '\\': utf8.push_back('\\'); break;
        case 'n': utf8.push_back('\n'); break;
        case 'r': utf8.push_back('\r'); break;
        case 't': utf8.push_back('\t'); break;
        case 'u': {
            Check(i + 4 < line.size());
            flush();
            out.push_back(static_cast<char16_t>(std::stoul(line.substr(i + 1, 4), nullptr, 16)));
            i += 4;
            break;
        }
        default: Check(false);
        }
    }
    Check(false);
    return out;
}

void CheckReport(const olun::wire::Message& m)
{
    const std::string line = olun::emu::JsonLine().Add("name", m.name).Add("value", m.text).str();
    for (char c : line) Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    Check(olun::wire::ToUtf8(olun::wire::FromUtf8(line)) == line);  // valid UTF-8
    const std::string nameKey = "{\"name\":";
    Check(line.compare(0, nameKey.size(), nameKey) == 0);
    size_t pos = nameKey.size();
    Check(ReadJsonString(line, &pos) == m.name);
    const std::string valueKey = ",\"value\":";
    Check(line.compare(pos, valueKey.size(), valueKey) == 0);
    pos += valueKey.size();
    Check(ReadJsonString(line, &pos) == m.text);
    Check(line.substr(pos) == "}");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace olun;
    uint8_t seed = 0;
    const std::vector<wire::Message> messages = fuzz::DecodeAndCheck(data, size, &seed);
    const wire::Role channel = seed & 0x80 ? wire::Role::kPipeClient : wire::Role::kStatusViewer;
    const wire::MessageType expected = channel == wire::Role::kPipeClient ? wire::MessageType::kSet
                                                                          : wire::MessageType::kCommand;
    bool greeted = false;
    for (const wire::Message& m : messages) {
        if (m.type == wire::MessageType::kError) {
            CheckReport(m);  // the reason is printed too
            break;
        }
        if (!greeted) {
            if (!wire::CheckHello(m, channel).empty()) break;
            greeted = true;
            continue;
        }
        if (m.type != expected) break;  // wrong direction: closed
        CheckReport(m);
    }
    return 0;
}

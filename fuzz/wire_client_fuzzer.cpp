// The wire decoder on the client side (the stand-in libraries, reading what
// a server sends), and what the SDK then makes of a status entry: the
// server's hello is checked, status entries go through the status table and
// the numeric conversion, variables are read as text.
#include <algorithm>
#include <string>

#include "Olun_PC_SDK.h"
#include "hub/dispatch.h"
#include "wire_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    using namespace olun;
    uint8_t seed = 0;
    const std::vector<wire::Message> messages = fuzz::DecodeAndCheck(data, size, &seed);
    bool greeted = false;
    for (const wire::Message& m : messages) {
        if (m.type == wire::MessageType::kError) break;  // the server closed the link
        if (!greeted) {
            if (!wire::CheckHello(m, wire::Role::kServer).empty()) break;
            greeted = true;
            continue;
        }
        if (m.type == wire::MessageType::kHello) break;  // greeted twice: closed
        const auto* name = reinterpret_cast<const Olun_WChar*>(m.name.c_str());
        const auto* text = reinterpret_cast<const Olun_WChar*>(m.text.c_str());
        fuzz::Check(m.name.size() <= wire::kMaxNameUnits && m.text.size() <= wire::kMaxTextUnits);
        fuzz::Check(std::find(m.name.begin(), m.name.end(), u'\0') == m.name.end());
        fuzz::Check(std::find(m.text.begin(), m.text.end(), u'\0') == m.text.end());
        if (m.type == wire::MessageType::kStatus || m.type == wire::MessageType::kVariable) {
            if (const StatusCodeRow* row = FindStatusRow(name)) {
                if (row->numeric) (void)ParseStatusInt(text);
            }
            // What the pipe client hands to GetVariable's caller: a text of
            // its 4096-unit buffer, cut to fit.
            Olun_WChar buffer[4096];
            const size_t n = std::min(m.text.size(), sizeof buffer / sizeof buffer[0] - 1);
            std::copy(text, text + n, buffer);
            buffer[n] = 0;
            (void)FindStatusRow(buffer);
        }
    }
    return 0;
}

/*
 * Builds one line of printable ASCII from UTF-16 text in a single pass, where the first matching
 * branch decides each code unit's form.
 */
#include "script_text.h"

namespace olun::script {

std::string EscapeText(std::u16string_view text, bool isName)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        const bool edge = (isName && i == 0) || i + 1 == text.size();
        if (c == u'\\') {
            out += "\\\\";
        } else if (c == u'=' && isName) {
            out += "\\=";
        } else if (c == u'\n') {
            out += "\\n";
        } else if (c == u'\r') {
            out += "\\r";
        } else if (c == u'\t') {
            out += "\\t";
        } else if (c < 0x20 || c > 0x7E || (c == u' ' && edge)) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\u";
            // Takes four bits at a time, highest first: 0x00E9 gives 00e9, and a surrogate pair
            // becomes two escapes.
            for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
        } else {
            // Only 0x20 to 0x7E gets here, so the narrowing cast loses nothing.
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace olun::script

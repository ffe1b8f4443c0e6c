// The escape of a text in a line of the emulator's command language (and so
// of a recording): what the emulator reads back as exactly that text. One
// copy for the emulator and for the console that records.
#ifndef OLUN_TOOLS_SCRIPT_TEXT_H
#define OLUN_TOOLS_SCRIPT_TEXT_H

#include <string>
#include <string_view>

namespace olun::script {

// `text` as a NAME (`isName`: '=' escaped too, and a blank at its start) or a
// VALUE of a command line: printable ASCII as it is, '\\' and the control
// characters escaped, every other code unit as \uXXXX, a blank at the end as
// \u0020 (the emulator trims blanks at the end of a line and around a name).
std::string EscapeText(std::u16string_view text, bool isName);

}  // namespace olun::script

#endif

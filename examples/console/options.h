// The console's options, from its command line.
#ifndef OLUN_CONSOLE_OPTIONS_H
#define OLUN_CONSOLE_OPTIONS_H

#include <string>

namespace console {

struct Options {
    bool tour = false;
    bool plain = false;
    std::string recordPath;  // empty: no recording
};

// 0: run with `*options`. 2: refused, with one line on standard error that
// says why. -1: --help printed its usage on standard output (leave with 0).
int ParseOptions(int argc, char** argv, Options* options);

}  // namespace console

#endif

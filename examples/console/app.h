// The console's two ways of running, and what they share.
#ifndef OLUN_CONSOLE_APP_H
#define OLUN_CONSOLE_APP_H

#include <signal.h>

namespace console {

// Set by SIGINT, SIGTERM and SIGHUP; the handler also wakes the main thread
// through the event queue's eventfd.
extern volatile sig_atomic_t quitRequested;
// Set by SIGWINCH.
extern volatile sig_atomic_t resized;
void InstallSignalHandlers();

// The scripted tour: exit status 0 when every expected answer came.
int RunTour();

}  // namespace console

#endif

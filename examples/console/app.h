// The console's two ways of running, and what they share.
#ifndef OLUN_CONSOLE_APP_H
#define OLUN_CONSOLE_APP_H

#include <atomic>

namespace console {

// Set on Ctrl-C and the requests to end (os::HandleSignals), which also wake
// the main thread through the event queue's wakeup. Set in a signal handler
// or on a thread of the system's, hence lock-free atomics.
extern std::atomic<bool> quitRequested;
// What the program exits with when a signal asked it to end: 130 for
// Ctrl-C (os::HandleSignals).
extern std::atomic<int> quitStatus;
// Set when the terminal changed its size.
extern std::atomic<bool> resized;
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);
void InstallSignalHandlers();

// The scripted tour: exit status 0 when every expected answer came, 1
// when one did not, quitStatus when a signal stopped it.
// `color`: standard output takes escape sequences.
int RunTour(bool color);

}  // namespace console

#endif

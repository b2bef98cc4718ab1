// Ctrl-C, SIGTERM and SIGHUP: the first one asks the run to stop at the next
// safe point (the message being received is dropped, nothing delivered is
// lost, the state file stays right); a second one ends the process at once.
#pragma once

namespace popfetch {

// Blocks the signals in every thread (call before any thread is started),
// waits for them on a thread of its own and ignores SIGPIPE. The thread that
// calls it is the one woken when a stop is asked.
void InstallSignalHandling();
bool StopRequested();
// The signal that asked for the stop (0 if none).
int StopSignal();
// Runs before a second signal ends the process (restoring the terminal).
void SetEmergencyHook(void (*Hook)());

}  // namespace popfetch

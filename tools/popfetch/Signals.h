// Ctrl-C, SIGTERM and SIGHUP: the first one asks the run to stop at the next
// safe point (the message being received is dropped, nothing delivered is
// lost, the state file stays right, a delivery command is ended); a second
// one ends the process at once, with the delivery command's process group.
#pragma once

#include <sys/types.h>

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
// Readable (and staying so) once a stop has been asked, for waits outside
// the message loop; -1 before InstallSignalHandling.
int StopFd();
// The process group of the command running now (0: none), which a second
// signal kills before the process ends.
void SetRunningGroup(pid_t Group);

}  // namespace popfetch

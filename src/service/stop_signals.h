// A stop asked by SIGTERM or SIGINT (a service manager, or Ctrl-C): the
// service says so in its log and on standard error, stops taking iSCSI
// connections, stops serving every target (its files flushed and closed)
// and exits with status 0, so that a stop is never taken for a crash.
#pragma once

// Blocks the two signals in the calling thread and every thread it starts
// later: called first in main, before any thread exists.
void BlockStopSignals();
// Starts the thread that waits for either signal and then stops the service.
void WatchStopSignals();

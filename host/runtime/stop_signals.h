#ifndef RUNTIME_STOP_SIGNALS_H
#define RUNTIME_STOP_SIGNALS_H

#include <signal.h>

// The signals that ask a host program to stop: SIGTERM and SIGINT.
inline sigset_t stop_signals()
{
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

#endif

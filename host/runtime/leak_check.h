#ifndef HOST_RUNTIME_LEAK_CHECK_H
#define HOST_RUNTIME_LEAK_CHECK_H

// LeakSanitizer looks for leaks when a process returns from main or calls
// exit(); a program that ends with _exit() calls this first so that its
// leaks are still found. In a build with AddressSanitizer a leak found ends
// the process with the sanitizer's exit code and report; in any other build
// this does nothing.
void check_leaks_before_exit();

#endif

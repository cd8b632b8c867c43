#ifndef HOST_RUNTIME_LEAK_CHECK_H
#define HOST_RUNTIME_LEAK_CHECK_H

// LeakSanitizer looks for leaks when a process returns from main or calls
// exit(); a program that ends with _exit() calls this first so that its
// leaks are still found. In a build with AddressSanitizer a leak found ends
// the process with the sanitizer's exit code and report; in any other build
// this does nothing.
void check_leaks_before_exit();

// Whether the process runs checks of a sanitizer as it exits (the leak
// check scans the whole heap and can take seconds): a parent that kills a
// child slow to exit gives it longer then, or the child's report is lost.
bool sanitizer_checks_at_exit();

#endif

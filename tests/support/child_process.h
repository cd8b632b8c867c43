#ifndef TESTS_SUPPORT_CHILD_PROCESS_H
#define TESTS_SUPPORT_CHILD_PROCESS_H

#include <sys/types.h>

#include <string>

// To be called first in a child just forked from parent, before exec: the
// child is sent SIGTERM when the test process ends, however it ends (and
// leaves at once if it already has), and starts with no signals blocked,
// since a blocked signal would survive exec and keep SIGTERM from ending it.
void become_test_child(pid_t parent);

// The first line a child writes to the read end fd of its pipe, with its
// newline; empty when the pipe closes first. Closes fd.
std::string read_first_line(int fd);

#endif

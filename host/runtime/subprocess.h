#ifndef HOST_RUNTIME_SUBPROCESS_H
#define HOST_RUNTIME_SUBPROCESS_H

#include <functional>
#include <string>
#include <vector>

// Receives each line a program writes on standard output or error, without
// its newline.
typedef std::function<void(const std::string &line)> Subprocess_Line_Sink;

// Runs a program with its arguments: args[0] is the program (looked up on
// PATH when the name has no '/'), the rest are passed to it one by one, by
// fork and exec, never through a shell, so no character of an argument is
// special. Standard input is /dev/null and nothing else of this process's
// files is inherited; the child gets this process's environment.
//
// True when the program ran and was waited for: status then holds the wait
// status (test it with WIFEXITED and WEXITSTATUS). False, with the reason in
// error (when given), when it could not be found, started or waited for.
// Without a sink the program's output is dropped.
bool subprocess(const std::vector<std::string> &args, int &status, const Subprocess_Line_Sink &sink = nullptr,
                std::string *error = nullptr);

// The same with a time limit: a program still running after timeout_seconds
// is killed (SIGKILL), with every process it started, for it runs in a
// process group of its own; timed_out then tells so and the result is false.
bool subprocess_timed(const std::vector<std::string> &args, int timeout_seconds, int &status, bool &timed_out,
                      const Subprocess_Line_Sink &sink = nullptr, std::string *error = nullptr);

// The exit code of a wait status; -1 when the program did not exit by itself
// (killed by a signal).
int subprocess_exit_code(int status);

#endif

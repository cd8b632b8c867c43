#ifndef JOB_EXECUTE_SCRIPT_H
#define JOB_EXECUTE_SCRIPT_H

#include "ace_ext/log_msg_callback_var.h"

#include <memory>
#include <string>
#include <vector>

// A definition's script is an argument list: the program, then its
// arguments. Words are separated by blanks; '...' keeps everything inside as
// it is, "..." the same except that \" and \\ stand for " and \, and outside
// quotes a backslash keeps the next character. Nothing else is special: no
// shell ever reads the text, so ; | & $ ` * < > are ordinary characters.
//
// False, with a reason in error, for an unterminated quote or a trailing
// backslash. An empty or blank text gives no arguments.
bool split_script_arguments(const std::string &script, std::vector<std::string> &args,
                            std::string *error = nullptr);

// The argument quoted so that split_script_arguments gives it back unchanged.
std::string quote_script_argument(const std::string &arg);
// The arguments joined into one script text.
std::string join_script_arguments(const std::vector<std::string> &args);

// Runs a script: its program (looked up on PATH when the name has no '/')
// with its arguments, by fork and exec, never through a shell; standard input
// is /dev/null and nothing else of this process's files is inherited. Each
// line the script writes on standard output or error goes to the callback at
// LM_INFO; without a callback the output is dropped. Returns whether the
// script exited with status 0 (any exit status counts when
// ignore_exit_status is set). An empty script counts as success.
bool execute_script(const std::string &script, bool ignore_exit_status,
                    const ACE_Log_Msg_Callback_var &callback);

#endif

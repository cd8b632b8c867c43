#ifndef SERVANT_SERVANT_LOG_LINE_H
#define SERVANT_SERVANT_LOG_LINE_H

#include <ace/Log_Priority.h>

#include <string>

// A servant writes its log records to its standard error, each line led by
// the record's priority ("LM_ERROR|Failed to ...\n"), so that its caller can
// log the line again with the priority it had. Text that no priority leads
// (what a program the servant ran printed) is informational.

// The lines of text, each led by the priority's name and ending in "\n".
std::string servant_log_lines(ACE_Log_Priority priority, const std::string &text);

// The priority that leads line (LM_INFO when none does); text is the line
// without it.
ACE_Log_Priority read_servant_log_line(const std::string &line, std::string &text);

#endif

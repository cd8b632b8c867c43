#ifndef ACE_EXT_LOG_SOURCE_CALLBACK_H
#define ACE_EXT_LOG_SOURCE_CALLBACK_H

#include <ace/Log_Msg_Callback.h>

#include <string>

// A log callback that can also be told whose line it gets: a servant's lines
// come with the servant's name, so that a reader of a job's log can tell
// which machine a failure belongs to.
class Log_Source_Callback : public ACE_Log_Msg_Callback
{
public:
  using ACE_Log_Msg_Callback::log;
  // source: who wrote the line (empty: unknown).
  virtual void log(ACE_Log_Record &record, const std::string &source) = 0;
};

#endif

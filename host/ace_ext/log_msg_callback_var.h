#ifndef ACE_EXT_LOG_MSG_CALLBACK_VAR_H
#define ACE_EXT_LOG_MSG_CALLBACK_VAR_H

#include <ace/Log_Msg_Callback.h>

#include <memory>

// A log callback shared between its owner (a job) and the helpers that route
// lines into it (servants, scripts), so it outlives whichever ends last.
typedef std::shared_ptr<ACE_Log_Msg_Callback> ACE_Log_Msg_Callback_var;

#endif

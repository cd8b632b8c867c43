#ifndef SERVANT_HOST_PRIORITY_LOG_BACKEND_H
#define SERVANT_HOST_PRIORITY_LOG_BACKEND_H

#include <ace/Log_Msg_Backend.h>

#include <mutex>

// Writes every log record of the process, from any thread, to standard
// error, each line led by the record's priority, so that the caller logs it
// again with that priority: a servant's error stays an error in its job's
// log. A record goes out in one write where the pipe allows, so the lines of
// threads never mix.
class Priority_Log_Backend : public ACE_Log_Msg_Backend
{
public:
  int open(const ACE_TCHAR *logger_key) override;
  int reset() override;
  int close() override;
  ssize_t log(ACE_Log_Record &log_record) override;

private:
  std::mutex mutex_;
};

#endif

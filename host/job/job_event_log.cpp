/*
 * Keeps a job's events as a text file with one JSON object per line. Appending stamps the event
 * name and time, then opens and closes the file for each event, so no descriptor is held between
 * calls; reading parses the file line by line.
 */
#include "job/job_event_log.h"

#include "json_spirit/json_spirit_reader.h"
#include "json_spirit/json_spirit_writer.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <unistd.h>

Job_Event_Log::Job_Event_Log(const std::string &path) : path_(path) {}

bool Job_Event_Log::append(const std::string &event, json_spirit::Object fields) const
{
  // Without a path the event is dropped and counts as success.
  if (path_.empty())
    return true;
  fields["event"] = event;
  fields["time"] = static_cast<int64_t>(::time(nullptr));
  std::string line;
  if (!json_spirit::write(json_spirit::Value(std::move(fields)), line))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to write job event %C: not writable as JSON\n"), event.c_str()));
    return false;
  }
  line += '\n';

  // One write of a whole line to a file opened for appending: lines of
  // concurrent writers never interleave.
  int const fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640);
  if (fd < 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open job event log %C, %m\n"), path_.c_str()));
    return false;
  }
  // EINTR means no byte was written, so the retry cannot duplicate a line.
  ssize_t written;
  do
    written = ::write(fd, line.data(), line.size());
  while (written < 0 && errno == EINTR);
  ::close(fd);
  // A short write is reported as a failure, not continued, since the rest could land behind
  // another writer's line.
  if (written != static_cast<ssize_t>(line.size()))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to write job event log %C, %m\n"), path_.c_str()));
    return false;
  }
  return true;
}

std::vector<json_spirit::Object> Job_Event_Log::read(const std::string &path)
{
  std::vector<json_spirit::Object> events;
  // A file that cannot be opened ends the loop at once and gives an empty list.
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
  {
    json_spirit::Value value;
    // Lines that do not parse, or hold something other than an object, are skipped.
    if (json_spirit::read(line, value) && value.type() == json_spirit::obj_type)
      events.push_back(value.get_obj());
  }
  return events;
}

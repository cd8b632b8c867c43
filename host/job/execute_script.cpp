#include "job/execute_script.h"

#include "runtime/subprocess.h"

#include <ace/Log_Msg.h>
#include <ace/Log_Record.h>
#include <ace/OS_NS_sys_time.h>

#include <sys/wait.h>
#include <unistd.h>

namespace
{
  bool is_blank(char c)
  {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }

  bool fail(std::string *error, const char *reason)
  {
    if (error != nullptr)
      *error = reason;
    return false;
  }

  void deliver_line(const ACE_Log_Msg_Callback_var &callback, const std::string &line)
  {
    ACE_Log_Record record(LM_INFO, ACE_OS::gettimeofday(), static_cast<long>(::getpid()));
    if (record.msg_data(line.c_str()) == 0)
      callback->log(record);
  }

  std::string program_name(const std::vector<std::string> &args)
  {
    return args.empty() ? std::string() : args.front();
  }
}

bool split_script_arguments(const std::string &script, std::vector<std::string> &args, std::string *error)
{
  args.clear();
  std::string word;
  bool in_word = false;
  size_t i = 0;
  while (i < script.size())
  {
    char const c = script[i];
    if (is_blank(c))
    {
      if (in_word)
      {
        args.push_back(word);
        word.clear();
        in_word = false;
      }
      ++i;
      continue;
    }
    in_word = true;
    if (c == '\'')
    {
      size_t const close = script.find('\'', i + 1);
      if (close == std::string::npos)
        return fail(error, "unterminated single quote");
      word.append(script, i + 1, close - i - 1);
      i = close + 1;
    }
    else if (c == '"')
    {
      ++i;
      for (;;)
      {
        if (i >= script.size())
          return fail(error, "unterminated double quote");
        char const d = script[i];
        if (d == '"')
        {
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < script.size() && (script[i + 1] == '"' || script[i + 1] == '\\'))
        {
          word += script[i + 1];
          i += 2;
          continue;
        }
        word += d;
        ++i;
      }
    }
    else if (c == '\\')
    {
      if (i + 1 >= script.size())
        return fail(error, "trailing backslash");
      word += script[i + 1];
      i += 2;
    }
    else
    {
      word += c;
      ++i;
    }
  }
  if (in_word)
    args.push_back(word);
  return true;
}

std::string quote_script_argument(const std::string &arg)
{
  // Single quotes keep everything but a single quote, which is written
  // outside them as \'.
  std::string quoted = "'";
  for (char c : arg)
  {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  quoted += "'";
  return quoted;
}

std::string join_script_arguments(const std::vector<std::string> &args)
{
  std::string text;
  for (const std::string &arg : args)
  {
    if (!text.empty())
      text += ' ';
    text += quote_script_argument(arg);
  }
  return text;
}

bool execute_script(const std::string &script, bool ignore_exit_status, const ACE_Log_Msg_Callback_var &callback)
{
  std::vector<std::string> args;
  std::string error;
  if (!split_script_arguments(script, args, &error))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to run script: %C\n"), error.c_str()));
    return false;
  }
  if (args.empty())
    return true;

  Subprocess_Line_Sink sink;
  if (callback)
    sink = [&callback](const std::string &line) { deliver_line(callback, line); };
  int status = 0;
  std::string reason;
  if (!subprocess(args, status, sink, &reason))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to run script %C: %C\n"), program_name(args).c_str(), reason.c_str()));
    return false;
  }
  if (ignore_exit_status)
    return true;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return true;
  if (WIFEXITED(status))
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to run script %C, exit status %d\n"), program_name(args).c_str(),
               WEXITSTATUS(status)));
  else
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to run script %C, killed by signal %d\n"), program_name(args).c_str(),
               WIFSIGNALED(status) ? WTERMSIG(status) : 0));
  return false;
}

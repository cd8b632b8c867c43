#include "vmware/common/bounded_regex.h"

#include <ace/Log_Msg.h>

#include <stdexcept>

namespace
{
// The text itself is left out: it may be hundreds of thousands of characters.
void log_given_up(const std::string &text, const boost::regex &pattern, const std::runtime_error &error)
{
  ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to match a text of %B characters against '%C': %C\n"), text.size(),
             pattern.str().c_str(), error.what()));
}
}

bool bounded_regex_match(const std::string &text, boost::smatch &match, const boost::regex &pattern)
{
  try
  {
    return boost::regex_match(text, match, pattern);
  }
  catch (const std::runtime_error &error)
  {
    log_given_up(text, pattern, error);
    match = boost::smatch();
    return false;
  }
}

bool bounded_regex_match(const std::string &text, const boost::regex &pattern)
{
  try
  {
    return boost::regex_match(text, pattern);
  }
  catch (const std::runtime_error &error)
  {
    log_given_up(text, pattern, error);
    return false;
  }
}

bool bounded_regex_search(const std::string &text, boost::smatch &match, const boost::regex &pattern)
{
  try
  {
    return boost::regex_search(text, match, pattern);
  }
  catch (const std::runtime_error &error)
  {
    log_given_up(text, pattern, error);
    match = boost::smatch();
    return false;
  }
}

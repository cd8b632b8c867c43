#include "vmware/common/bounded_regex.h"

#include <ace/Log_Msg.h>

#include <stdexcept>

namespace
{
// Runs the matcher; a text it gives up on is no match, logged without the
// text itself (it may be hundreds of thousands of characters).
template <class Matcher>
bool no_match_when_given_up(const std::string &text, const boost::regex &pattern, boost::smatch *groups,
                            Matcher matcher)
{
  try
  {
    return matcher();
  }
  catch (const std::runtime_error &error)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to match a text of %B characters against '%C': %C\n"), text.size(),
               pattern.str().c_str(), error.what()));
    if (groups != nullptr)
      *groups = boost::smatch();
    return false;
  }
}
}

bool bounded_regex_match(const std::string &text, boost::smatch &match, const boost::regex &pattern)
{
  return no_match_when_given_up(text, pattern, &match, [&] { return boost::regex_match(text, match, pattern); });
}

bool bounded_regex_match(const std::string &text, const boost::regex &pattern)
{
  return no_match_when_given_up(text, pattern, nullptr, [&] { return boost::regex_match(text, pattern); });
}

bool bounded_regex_search(const std::string &text, boost::smatch &match, const boost::regex &pattern)
{
  return no_match_when_given_up(text, pattern, &match, [&] { return boost::regex_search(text, match, pattern); });
}

#include "vmware/common/vm_version.h"

#include "runtime/get_env_r.h"
#include "zolm/natoi.h"

#include <ace/Log_Msg.h>
#include <boost/regex.hpp>

#include <exception>
#include <string>

namespace
{
// Compiled once, when the module is loaded; matched against the whole text.
const boost::regex version_pattern("(\\d+)\\.(\\d+).*", boost::regex::perl);

// Number of a digit group; a group too long for an int reads as INT_MAX.
unsigned int group_number(const boost::csub_match &group)
{
  return static_cast<unsigned int>(natoi<int>(group.first, group.second));
}
}

bool VM_Version::parse(const char *s)
{
  std::string env_text;
  if (s == nullptr)
  {
    env_text = get_env_r("VDDK_VERSION");
    if (env_text.empty())
    {
      ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Failed to get environment variable 'VDDK_VERSION'\n")),
                       false);
    }
    s = env_text.c_str();
  }

  boost::cmatch what;
  bool matched = false;
  try
  {
    matched = boost::regex_match(s, what, version_pattern) && what.size() == 3;
  }
  catch (const std::exception &)
  {
    // Boost gives up on texts too complex to match; such a text is no version.
    matched = false;
  }
  if (!matched)
  {
    ACE_ERROR_RETURN((LM_ERROR, ACE_TEXT("Failed to parse version string: %s\n"), s), false);
  }

  major_ = group_number(what[1]);
  minor_ = group_number(what[2]);
  return true;
}

std::string VM_Version::to_string() const
{
  return std::to_string(major_) + "." + std::to_string(minor_);
}

bool VM_Version::operator<(const VM_Version &other) const
{
  if (major_ != other.major_)
    return major_ < other.major_;
  return minor_ < other.minor_;
}

bool VM_Version::operator>(const VM_Version &other) const
{
  return other < *this;
}

bool VM_Version::operator==(const VM_Version &other) const
{
  return major_ == other.major_ && minor_ == other.minor_;
}

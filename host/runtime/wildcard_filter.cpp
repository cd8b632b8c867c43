/*
 * Decides whether a name is wanted by running fnmatch over two pattern lists, with flags fixed
 * once at construction.
 */
#include "runtime/wildcard_filter.h"

#include <fnmatch.h>

namespace MTF
{
  Wildcard_Filter::Wildcard_Filter(const std::vector<std::string> &includes, const std::vector<std::string> &excludes,
                                   const std::string &separator, bool case_sensitive)
    : includes_(includes), excludes_(excludes), flags_(0)
  {
    // With this flag "*.log" matches "a.log" but not "d/a.log".
    if (separator == "/")
      flags_ |= FNM_PATHNAME;
    if (!case_sensitive)
      flags_ |= FNM_CASEFOLD;
  }

  bool Wildcard_Filter::matches_any(const std::vector<std::string> &patterns, const std::string &name) const
  {
    for (const std::string &pattern : patterns)
      if (::fnmatch(pattern.c_str(), name.c_str(), flags_) == 0)
        return true;
    return false;
  }

  bool Wildcard_Filter::is_include(const std::string &name, bool default_value) const
  {
    // Excludes come first, so a name on both lists is refused, whatever default_value says.
    if (matches_any(excludes_, name))
      return false;
    if (includes_.empty())
      return default_value;
    return matches_any(includes_, name);
  }
}

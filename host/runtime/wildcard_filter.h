#ifndef HOST_RUNTIME_WILDCARD_FILTER_H
#define HOST_RUNTIME_WILDCARD_FILTER_H

#include <string>
#include <vector>

namespace MTF
{
  // Shell wildcards ('*', '?', "[...]") over names. A name is included when
  // it matches an include pattern and no exclude pattern; with no include
  // patterns the caller's default decides for names that no exclude pattern
  // matches. Wildcards never match the separator when it is "/", so a
  // pattern names one level of a path.
  class Wildcard_Filter
  {
  public:
    Wildcard_Filter(const std::vector<std::string> &includes, const std::vector<std::string> &excludes,
                    const std::string &separator, bool case_sensitive);

    bool is_include(const std::string &name, bool default_value) const;

  private:
    bool matches_any(const std::vector<std::string> &patterns, const std::string &name) const;

    std::vector<std::string> includes_;
    std::vector<std::string> excludes_;
    int flags_;
  };
}

#endif

#ifndef HOST_RUNTIME_PATH_CONF_H
#define HOST_RUNTIME_PATH_CONF_H

#include <sys/types.h>

#include <string>
#include <utility>

// A product path built from a documented prefix such as
// "/etc/opt/quorvan/kestrum3/$COMPONENT/servant": "$COMPONENT" (or
// "${COMPONENT}") becomes the process's COMPONENT environment variable
// ("agent" when it is unset or empty), the result is placed under the install
// root, and an id and a file name may be joined to it:
//   prefix/id/basename
//
// The id and the file name are often taken from requests (a job id, a
// machine's managed-object id), so each must be one plain name: a part that
// holds a '/', is "." or "..", or a COMPONENT that holds a '/', leaves the
// path empty (valid() false) after a log line, instead of reaching outside
// the prefix.
class Path_Conf
{
public:
  Path_Conf() = default;
  explicit Path_Conf(const char *prefix);
  // id and basename may be null or empty (left out). With create, the
  // directory prefix/id is made (with its parents) with the given mode.
  Path_Conf(const char *prefix, const char *id, bool create, const char *basename, mode_t mode);

  bool valid() const { return !prefix_.empty(); }

  const std::string &str() const & { return prefix_; }
  std::string &str() & { return prefix_; }
  // A temporary hands its path over without a copy.
  std::string str() && { return std::move(prefix_); }

  const char *c_str() const { return prefix_.c_str(); }

  // "$COMPONENT" of a prefix expanded and placed under the install root; empty
  // when COMPONENT is not a plain name.
  static std::string expand(const char *prefix);
  // The value "$COMPONENT" stands for.
  static std::string component();

private:
  std::string prefix_;
};

#endif

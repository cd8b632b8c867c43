#ifndef HOST_HTTP_HTTP_HEADERS_H
#define HOST_HTTP_HTTP_HEADERS_H

#include <map>
#include <string>
#include <utility>
#include <vector>

// The header fields of one HTTP message, by the library's header number or, for
// names outside its table, by name. Names compare without regard to case; the
// order of first insertion is kept for writing the message out.
class HTTP_Headers
{
public:
  typedef std::vector<std::pair<std::string, std::string>> Fields;

  // The value, or null when the header is absent. The flag is accepted for
  // the callers' sake: every look-up is exact.
  const char *get(int head, bool exact = true) const;
  const char *get(const char *name) const;

  // Sets the header; a null value removes it. With replace false a value that
  // is already there is joined with ", " (a list header) instead of replaced.
  void put(int head, const char *value, bool replace = true);
  void put(const char *name, const char *value, bool replace = true);

  void remove(const char *name) { put(name, nullptr, true); }
  void clear() { fields_.clear(); }
  bool empty() const { return fields_.empty(); }

  // Every field as (name, value), in insertion order.
  const Fields &fields() const { return fields_; }

private:
  Fields::iterator find(const char *name);
  Fields::const_iterator find(const char *name) const;

  Fields fields_;
};

#endif

#ifndef TESTS_SUPPORT_CANNED_PLAN_H
#define TESTS_SUPPORT_CANNED_PLAN_H

#include "json_spirit/json_spirit_value.h"
#include "json_spirit/json_spirit_writer.h"

#include <fstream>
#include <string>
#include <vector>

// A string member of a request's params, or empty.
inline std::string text_of(const json_spirit::Object &object, const char *key)
{
  auto it = object.find(key);
  return it != object.end() && it->second.type() == json_spirit::str_type ? it->second.get_str() : std::string();
}

// The plan of a canned servant, from its "--plan <dir>" service argument:
// <dir>/<name> holds one answer per attempt for the machine called name (the
// last line serves every later attempt), and <dir>/<name>.calls gets one JSON
// line per request the servant was sent for it.
class Canned_Plan
{
public:
  // False without a "--plan" argument.
  bool init(int argc, char *argv[])
  {
    for (int i = 0; i + 1 < argc; ++i)
      if (std::string(argv[i]) == "--plan")
        dir_ = argv[i + 1];
    return !dir_.empty();
  }

  // Notes the request and answers the plan's line for this attempt;
  // "success" when the machine has no plan.
  std::string next(const std::string &name, const json_spirit::Object &note) const
  {
    std::string const calls = dir_ + "/" + name + ".calls";
    size_t const attempt = read_lines(calls).size();
    std::ofstream(calls, std::ios::app) << json_spirit::write_string(json_spirit::Value(note)) << "\n";
    std::vector<std::string> const plan = read_lines(dir_ + "/" + name);
    if (plan.empty())
      return "success";
    return attempt < plan.size() ? plan[attempt] : plan.back();
  }

  const std::string &dir() const { return dir_; }

private:
  static std::vector<std::string> read_lines(const std::string &path)
  {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
      if (!line.empty())
        lines.push_back(line);
    return lines;
  }

  std::string dir_;
};

#endif

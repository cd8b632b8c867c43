/*
 * Turns configuration text into service entries. Each line loses its comment, is split into words
 * that remember whether they were quoted, and is then matched against the fixed order of a dynamic
 * service. The first bad line ends the reading with false.
 */
#include "services/service_config.h"

#include <ace/Log_Msg.h>

#include <cctype>
#include <fstream>
#include <sstream>

namespace
{
  // Splits a line into words; a double-quoted part is one word without its
  // quotes. False when a quote is left open.
  bool split_words(const std::string &line, std::vector<std::string> &words, std::vector<bool> &quoted)
  {
    size_t i = 0;
    while (i < line.size())
    {
      if (std::isspace(static_cast<unsigned char>(line[i])))
      {
        ++i;
        continue;
      }
      if (line[i] == '"')
      {
        size_t const end = line.find('"', i + 1);
        if (end == std::string::npos)
          return false;
        words.push_back(line.substr(i + 1, end - i - 1));
        quoted.push_back(true);
        i = end + 1;
        continue;
      }
      // A quote also ends a bare word: a"b c" gives the words a and b c.
      size_t end = i;
      while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end])) && line[end] != '"')
        ++end;
      words.push_back(line.substr(i, end - i));
      quoted.push_back(false);
      i = end;
    }
    return true;
  }

  // Splits at white space alone, so one argument cannot contain a blank.
  std::vector<std::string> split_arguments(const std::string &text)
  {
    std::vector<std::string> arguments;
    std::istringstream in(text);
    for (std::string word; in >> word;)
      arguments.push_back(word);
    return arguments;
  }

  // "<library>:<factory>()".
  bool split_locator(const std::string &locator, Service_Entry &entry)
  {
    // The last colon divides, so the library part may itself contain colons. "libdemo:make_demo()"
    // gives libdemo and make_demo.
    size_t const colon = locator.rfind(':');
    if (colon == std::string::npos || colon == 0)
      return false;
    std::string factory = locator.substr(colon + 1);
    // At least one character must stand before the parentheses.
    if (factory.size() < 3 || factory.compare(factory.size() - 2, 2, "()") != 0)
      return false;
    factory.resize(factory.size() - 2);
    entry.library = locator.substr(0, colon);
    entry.factory = factory;
    return true;
  }

  // Takes words from the left and succeeds when none is left over. With dynamic demo
  // Service_Object * libdemo:make_demo() inactive "-p 80" next goes from 5 to 7, active becomes
  // false and the arguments are -p and 80.
  bool parse_line(const std::vector<std::string> &words, const std::vector<bool> &quoted, Service_Entry &entry)
  {
    // dynamic, name, type, '*', locator: at least five words.
    if (words.size() < 5 || words[0] != "dynamic" || words[3] != "*")
      return false;
    entry.name = words[1];
    if (!split_locator(words[4], entry))
      return false;
    size_t next = 5;
    // A quoted "active" is an argument, not the state. Without a state word the entry keeps its
    // default, active.
    if (next < words.size() && !quoted[next] && (words[next] == "active" || words[next] == "inactive"))
      entry.active = words[next++] == "active";
    if (next < words.size() && quoted[next])
      entry.arguments = split_arguments(words[next++]);
    return next == words.size();
  }
}

// Appends to entries without clearing it; after a failure the services of the earlier lines are
// still there.
bool parse_service_config(const std::string &text, const std::string &path, std::vector<Service_Entry> &entries)
{
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);)
  {
    ++number;
    // The comment is cut before quotes are looked at, so a '#' between quotes starts one too.
    size_t const hash = line.find('#');
    if (hash != std::string::npos)
      line.resize(hash);
    std::vector<std::string> words;
    std::vector<bool> quoted;
    Service_Entry entry;
    entry.line = number;
    if (!split_words(line, words, quoted))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read %C line %d: a quote is not closed.\n"), path.c_str(), number));
      return false;
    }
    // Blank and comment lines are skipped but counted, so logged numbers match the file.
    if (words.empty())
      continue;
    if (!parse_line(words, quoted, entry))
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read %C line %d: not a dynamic service.\n"), path.c_str(), number));
      return false;
    }
    entries.push_back(entry);
  }
  return true;
}

bool read_service_config(const std::string &path, std::vector<Service_Entry> &entries)
{
  std::ifstream in(path);
  if (!in)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open service configuration %C.\n"), path.c_str()));
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return parse_service_config(text.str(), path, entries);
}

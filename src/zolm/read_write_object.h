#ifndef ZOLM_READ_WRITE_OBJECT_H
#define ZOLM_READ_WRITE_OBJECT_H

// Reading a text file into a visitor and writing one from a visitor, in
// place through the host's buffered streams (no temporary file, no rename).
//
//   read_each_line(path, [&](const std::string &line) { ...; return true; });
//   write_visitor(path, [&](std::ostream &os) { os << text; return bool(os); },
//                 0640, false, O_WRONLY | O_CREAT | O_TRUNC, true, true);
//
// Both return false, after an LM_ERROR line when logging, when the file
// cannot be opened, read or written; an I/O error is never reported as
// success, even when it shows only at the final flush or close.

#include "zolm/string_arg.h"

#include "ace_ext/fstream.h"

#include <ace/Log_Msg.h>

#include <cerrno>
#include <fcntl.h>
#include <istream>
#include <ostream>
#include <string>

template <typename Visitor>
class Each_Line_Visitor
{
public:
  Each_Line_Visitor(Visitor &visitor, char delim) : visitor_(visitor), delim_(delim) {}

  // True when the lines ran out (a read error ends the walk the same way;
  // the caller tells them apart by the stream's last_error), false when
  // the visitor stopped it.
  bool operator()(std::istream &is)
  {
    std::string line;
    while (std::getline(is, line, delim_))
    {
      if (!visitor_(line))
        return false;
    }
    return true;
  }

private:
  Visitor &visitor_;
  char delim_;
};

namespace zolm
{
  namespace detail
  {
    inline const char *printable_path(const String_Arg &path)
    {
      return path.c_str() != nullptr ? path.c_str() : "";
    }
  }
}

template <typename Visitor>
bool read_visitor(String_Arg path, Visitor &&visitor, bool logging = true)
{
  const char *const name = zolm::detail::printable_path(path);
  ACE_ifstream is(8192);
  if (is.open(path.c_str(), O_CLOEXEC) != 0)
  {
    if (logging)
    {
      errno = is.last_error();
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open %C for reading, errno=%d, %m\n"),
                 name, is.last_error()));
    }
    return false;
  }
  bool const visited = visitor(static_cast<std::istream &>(is));
  // The stream runs "out" on a read error too: only its recorded error
  // tells a complete read from a cut one.
  if (is.last_error() == 0 && (visited || is.eof()))
    return true;
  if (is.last_error() != 0 && logging)
  {
    errno = is.last_error();
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read %C, errno=%d, %m\n"), name, is.last_error()));
  }
  return false;
}

template <typename Visitor>
bool read_each_line(String_Arg path, Visitor &&visitor, bool logging = true, char delim = '\n')
{
  Each_Line_Visitor<typename std::remove_reference<Visitor>::type> lines(visitor, delim);
  return read_visitor(path, lines, logging);
}

template <typename Visitor>
bool write_visitor(String_Arg path, Visitor &&visitor, int perms = 0640, bool eol = false,
                   open_flags_t flags = O_WRONLY | O_CREAT | O_TRUNC, bool makedirs = false,
                   bool logging = true)
{
  const char *const name = zolm::detail::printable_path(path);
  ACE_ofstream os(8192);
  if (os.open(path.c_str(), flags, perms, makedirs) != 0)
  {
    if (logging)
    {
      errno = os.last_error();
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open %C for writing, errno=%d, %m\n"),
                 name, os.last_error()));
    }
    return false;
  }
  bool ok = visitor(static_cast<std::ostream &>(os));
  if (ok && eol)
  {
    os << std::endl;
    ok = static_cast<bool>(os);
  }
  // Buffered data reaches the file only here; a full disk shows at the
  // flush or the close, and must fail the write as well.
  if (ok)
  {
    os.flush();
    ok = static_cast<bool>(os);
  }
  if (os.close() != 0)
    ok = false;
  if (!ok)
  {
    if (logging)
    {
      errno = os.last_error();
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to write %C, errno=%d, %m\n"), name, os.last_error()));
    }
    return false;
  }
  return true;
}

#endif

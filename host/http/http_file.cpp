/*
 * Downloads a response body into a file and uploads a file as a request body, through two small
 * adapters that the session calls while it runs the exchange. The sink and the source borrow the
 * descriptor; the function that opened it closes it after perform(). Each adapter remembers its
 * own errno, which lets the caller tell a local I/O failure from a transport failure once
 * perform() has returned false. A download keeps a temporary name until it is complete, flushed
 * and closed.
 */
#include "http/http_file.h"

#include "http/http_defs.h"

#include <ace/Log_Msg.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
// Writes the body of a successful answer to a descriptor; the body of any
// other answer is kept (a little of it) for the log line.
class File_Sink : public HTTP_Body_Sink
{
public:
  explicit File_Sink(int fd) : fd_(fd) {}

  bool write(const char *data, size_t length, const CGI_Response &response) override
  {
    // The status is already known here, because the session parses the header lines before it
    // passes on the body.
    if (!response.successful())
    {
      // The check keeps 512 - size() from wrapping; after 500 bytes, at most 12 more are kept.
      if (error_body_.size() < 512)
        error_body_.append(data, std::min(length, 512 - error_body_.size()));
      // True lets the exchange run to its end, so the caller can report the HTTP status instead of
      // a write failure.
      return true;
    }
    while (length > 0)
    {
      ssize_t const written = ::write(fd_, data, length);
      if (written < 0 && errno == EINTR)
        continue;
      if (written <= 0)
      {
        // A write of zero bytes sets no errno; ENOSPC makes error() non-zero, so that the failure
        // counts as a local one.
        error_ = written < 0 ? errno : ENOSPC;
        return false;
      }
      data += written;
      length -= static_cast<size_t>(written);
      bytes_ += static_cast<uint64_t>(written);
    }
    return true;
  }

  int error() const { return error_; }
  uint64_t bytes() const { return bytes_; }
  const std::string &error_body() const { return error_body_; }

private:
  int fd_;
  int error_ = 0;
  uint64_t bytes_ = 0;
  std::string error_body_;
};

class File_Source : public HTTP_Body_Source
{
public:
  File_Source(int fd, int64_t size) : fd_(fd), size_(size) {}

  int64_t size() const override { return size_; }

  ssize_t read(char *buffer, size_t length) override
  {
    // The file is sent at the size announced: a file that shrank meanwhile
    // must fail the upload, not end it early as if complete.
    if (sent_ >= size_)
      return 0;
    // Bytes appended after the size was taken stay out: with 100 announced and 90 sent, at most 10
    // are read.
    if (static_cast<int64_t>(length) > size_ - sent_)
      length = static_cast<size_t>(size_ - sent_);
    for (;;)
    {
      ssize_t const got = ::read(fd_, buffer, length);
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0)
      {
        error_ = errno;
        return -1;
      }
      if (got == 0)
      {
        // End of file before size_ bytes sets no errno, so EIO marks it as a read failure.
        error_ = EIO;
        return -1;
      }
      sent_ += got;
      return got;
    }
  }

  bool rewind() override
  {
    // The file position and sent_ must go back together, or the next attempt would stop short.
    if (::lseek(fd_, 0, SEEK_SET) != 0)
      return false;
    sent_ = 0;
    return true;
  }

  int error() const { return error_; }

private:
  int fd_;
  int64_t size_;
  int64_t sent_ = 0;
  int error_ = 0;
};

// "a/b" gives "a", "b" gives ".", and "/b" gives "/" rather than an empty string.
std::string directory_of(const std::string &path)
{
  size_t const slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

std::string base_name_of(const std::string &path)
{
  size_t const slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The part of a request that may be logged: never its query values' secrets
// (there are none here) nor its headers (the credentials are there).
std::string describe(const HTTP_Session_var &session, const HTTP_Request &request)
{
  return std::string(http_method_string(request.method())) + " " + session->base_url() +
         request.path();
}
}

bool http_session_get_file(const HTTP_Session_var &session, HTTP_Request &request,
                           const char *local_path)
{
  if (!session || local_path == nullptr || *local_path == '\0')
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to download a file: no session or no local path\n")));
    return false;
  }
  std::string const target(local_path);
  // The temporary file sits in the target's own directory because rename() cannot cross file
  // systems. For "/tmp/x" the pattern is "/tmp/.x.XXXXXX".
  std::string temp = directory_of(target) + "/." + base_name_of(target) + ".XXXXXX";
  // mkostemp writes the chosen name into its argument, so it needs a writable, null-terminated
  // copy.
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int const fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create a temporary file beside %C, errno=%d, %m\n"),
               local_path, errno));
    return false;
  }
  temp.assign(name.data());

  request.method(HTTP_METHOD_GET);
  File_Sink sink(fd);
  CGI_Response response(1);
  bool ok = session->perform(request, nullptr, response, &sink);
  if (!ok)
  {
    if (sink.error() != 0)
    {
      // %m prints errno, which calls made since the failed write may have changed.
      errno = sink.error();
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to write the download of %C to %C, errno=%d, %m\n"),
                 describe(session, request).c_str(), temp.c_str(), sink.error()));
    }
    else
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to download %C: %C\n"),
                 describe(session, request).c_str(), session->last_error().c_str()));
    }
  }
  else if (!response.successful())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to download %C: HTTP status %d %C\n"),
               describe(session, request).c_str(), response.status(),
               sink.error_body().c_str()));
    // perform() succeeds whatever the HTTP status, so a bad one has to be turned into a failure
    // here.
    ok = false;
  }
  // The data must be on disk before the name points at it.
  if (ok && ::fsync(fd) != 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to flush %C, errno=%d, %m\n"), temp.c_str(), errno));
    ok = false;
  }
  // The descriptor is closed even after a failure; a close error counts just when nothing failed
  // before, so the first cause is the one logged.
  if (::close(fd) != 0 && ok)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to close %C, errno=%d, %m\n"), temp.c_str(), errno));
    ok = false;
  }
  if (ok && ::rename(temp.c_str(), local_path) != 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to rename %C to %C, errno=%d, %m\n"), temp.c_str(),
               local_path, errno));
    ok = false;
  }
  if (!ok)
  {
    // unlink may overwrite errno, and the caller should see the earlier value.
    int const saved = errno;
    ::unlink(temp.c_str());
    errno = saved;
  }
  return ok;
}

bool http_session_post_file(const HTTP_Session_var &session, HTTP_Request &request,
                            const char *local_path, int method, bool expect_continue)
{
  if (!session || local_path == nullptr || *local_path == '\0')
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to upload a file: no session or no local path\n")));
    return false;
  }
  int const fd = ::open(local_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to open %C for reading, errno=%d, %m\n"), local_path,
               errno));
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
  {
    int const error = errno;
    ::close(fd);
    errno = S_ISREG(st.st_mode) ? error : EINVAL;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to upload %C: not a regular file\n"), local_path));
    return false;
  }
  request.method(method);
  // Null removes an Expect header left in the request by an earlier call.
  request.headers().put(HTTP_HEAD_EXPECT, expect_continue ? "100-continue" : nullptr, true);
  File_Source source(fd, static_cast<int64_t>(st.st_size));
  CGI_Response response(1);
  bool ok = session->perform(request, &source, response, nullptr);
  ::close(fd);
  if (!ok)
  {
    if (source.error() != 0)
    {
      errno = source.error();
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read %C while uploading it, errno=%d, %m\n"),
                 local_path, source.error()));
    }
    else
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to upload %C with %C: %C\n"), local_path,
                 describe(session, request).c_str(), session->last_error().c_str()));
    }
    return false;
  }
  if (!response.successful())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to upload %C with %C: HTTP status %d\n"), local_path,
               describe(session, request).c_str(), response.status()));
    return false;
  }
  return true;
}

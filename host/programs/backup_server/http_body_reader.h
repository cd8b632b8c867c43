#ifndef BACKUP_SERVER_HTTP_BODY_READER_H
#define BACKUP_SERVER_HTTP_BODY_READER_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

class Http_Connection;

// A request body read from the connection straight into the caller's
// buffer, for the routes that store backup data. The library's own reader
// receives 4 KiB at a time (its receive size is compiled into Debian's
// library) and passes every piece through a buffer of its own; here one
// receive takes what the socket holds, up to the room left in the caller's
// buffer, and the data of a chunked body land in it without their framing,
// so that the caller writes them from where they arrived.
//
// The body is framed by its Content-Length or by chunks ("Transfer-Encoding:
// chunked", with extensions and trailers); a malformed framing is an error
// and leaves the rest of the connection unread. Framing lines are received
// a few bytes at a time; what came after the body's end is handed back to
// the connection, where it begins the next request.
class Http_Body_Reader
{
public:
  // length: the Content-Length when not chunked.
  Http_Body_Reader(Http_Connection &connection, bool chunked, uint64_t length);

  // Fills buffer with up to size bytes of the body, receiving until it is
  // full or the body ended. The count, 0 once the body ended, -1 on a
  // transport failure or a malformed framing (error() says which).
  ssize_t fill(char *buffer, size_t size);

  bool ended() const { return state_ == ENDED; }
  const std::string &error() const { return error_; }

private:
  enum State
  {
    SIZE_LINE, // a chunk's size line is next
    DATA,      // data_left bytes of data are next
    DATA_END,  // the line end after a chunk's data is next
    TRAILERS,  // trailer lines up to an empty one
    ENDED,
    FAILED
  };

  // Some body bytes, from what was received ahead first; 0 at the end of
  // the client's stream, -1 on failure.
  ssize_t receive(char *buffer, size_t size);
  // The next line of framing, without its line end; false on failure.
  bool framing_line(std::string &line);
  bool next_framing();
  bool chunk_size(const std::string &line);
  void end();
  bool fail(const std::string &what);

  Http_Connection &connection_;
  bool chunked_;
  State state_;
  uint64_t data_left_;
  // Bytes received while looking for a framing line that belong after it.
  std::string ahead_;
  size_t ahead_at_ = 0;
  size_t trailer_bytes_ = 0;
  std::string error_;
};

#endif

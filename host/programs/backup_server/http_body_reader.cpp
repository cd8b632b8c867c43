/*
 * Decodes a request body into the caller's buffer as a small state machine. fill() drives it: data
 * go through receive(), while each piece of framing goes through next_framing(), which takes one
 * line and picks the state that follows. A chunked body runs SIZE_LINE, DATA, DATA_END and round
 * again until a size of 0 leads to TRAILERS and ENDED; a plain one needs just DATA and ENDED.
 * Bytes read too far during the search for a line wait in ahead_, from ahead_at_ on, and must be
 * used up before the connection is read again.
 */
#include "http_body_reader.h"
#include "runtime/hex_digit.h"

#include "http_connection.h"

#include <algorithm>
#include <cstring>

namespace
{
  // A framing line is looked for this many bytes at a time: the data
  // received with it are copied once more, so they stay few.
  const size_t FRAMING_STEP = 64;
  // A chunk's size line with its extensions, or a trailer line.
  const size_t MAX_LINE = 4096;
  const size_t MAX_TRAILERS = 64 * 1024;
  // Hex digits of a chunk size: fewer than 2^60 bytes, no overflow.
  const size_t MAX_SIZE_DIGITS = 15;
}

Http_Body_Reader::Http_Body_Reader(Http_Connection &connection, bool chunked, uint64_t length)
  : connection_(connection), chunked_(chunked), state_(chunked ? SIZE_LINE : length == 0 ? ENDED : DATA),
    data_left_(chunked ? 0 : length)
{
}

// The first message is kept, and FAILED is not left again, so every later fill() returns -1.
bool Http_Body_Reader::fail(const std::string &what)
{
  if (state_ != FAILED)
    error_ = what;
  state_ = FAILED;
  return false;
}

ssize_t Http_Body_Reader::receive(char *buffer, size_t size)
{
  if (ahead_at_ < ahead_.size())
  {
    size_t const n = std::min(size, ahead_.size() - ahead_at_);
    std::memcpy(buffer, ahead_.data() + ahead_at_, n);
    ahead_at_ += n;
    return static_cast<ssize_t>(n);
  }
  ahead_.clear();
  ahead_at_ = 0;
  return connection_.read(buffer, size);
}

bool Http_Body_Reader::framing_line(std::string &line)
{
  for (;;)
  {
    size_t const end = ahead_.find('\n', ahead_at_);
    if (end != std::string::npos)
    {
      line.assign(ahead_, ahead_at_, end - ahead_at_);
      ahead_at_ = end + 1;
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      return line.size() <= MAX_LINE || fail("a framing line of the body is too long");
    }
    // Without this limit a client that sends no line end would make ahead_ grow for as long as it
    // sends.
    if (ahead_.size() - ahead_at_ > MAX_LINE)
      return fail("a framing line of the body is too long");
    // The used bytes go first, so that the unfinished line starts at 0; the buffer is then
    // enlarged to receive into and cut back to what came.
    ahead_.erase(0, ahead_at_);
    ahead_at_ = 0;
    size_t const old_size = ahead_.size();
    ahead_.resize(old_size + FRAMING_STEP);
    ssize_t const got = connection_.read(&ahead_[old_size], FRAMING_STEP);
    ahead_.resize(old_size + (got > 0 ? static_cast<size_t>(got) : 0));
    if (got <= 0)
      return fail("the body broke off");
  }
}

bool Http_Body_Reader::chunk_size(const std::string &line)
{
  uint64_t size = 0;
  size_t digits = 0;
  // A long run of digits may wrap size, but the digit count below refuses such a line. "1a;x=1"
  // gives 1 * 16 + 10 = 26 and stops at the ';'.
  for (; digits < line.size() && hex_digit_value(line[digits]) >= 0; ++digits)
    size = size * 16 + static_cast<uint64_t>(hex_digit_value(line[digits]));
  size_t rest = digits;
  while (rest < line.size() && (line[rest] == ' ' || line[rest] == '\t'))
    ++rest;
  // Extensions (";name=value") are allowed and ignored.
  if (digits == 0 || digits > MAX_SIZE_DIGITS || (rest < line.size() && line[rest] != ';'))
    return fail("a malformed chunk size: " + line.substr(0, 40));
  data_left_ = size;
  state_ = size == 0 ? TRAILERS : DATA;
  return true;
}

void Http_Body_Reader::end()
{
  // If a 64-byte step begins with "0\r\n\r\n", 5 bytes are used here and 59 go back.
  state_ = ENDED;
  // Bytes received after the body belong to the client's next request.
  if (ahead_at_ < ahead_.size())
    connection_.give_back(ahead_.data() + ahead_at_, ahead_.size() - ahead_at_);
  ahead_.clear();
  ahead_at_ = 0;
}

bool Http_Body_Reader::next_framing()
{
  std::string line;
  if (!framing_line(line))
    return false;
  switch (state_)
  {
  case DATA_END:
    if (!line.empty())
      return fail("a chunk is longer than its size");
    state_ = SIZE_LINE;
    return true;
  case SIZE_LINE:
    return chunk_size(line);
  case TRAILERS:
    // Trailers are counted, with 2 for the line end, and dropped.
    trailer_bytes_ += line.size() + 2;
    if (trailer_bytes_ > MAX_TRAILERS)
      return fail("the body's trailers are too large");
    if (line.empty())
      end();
    return true;
  default:
    return fail("the body's framing is out of step");
  }
}

ssize_t Http_Body_Reader::fill(char *buffer, size_t size)
{
  size_t filled = 0;
  while (filled < size && state_ != ENDED)
  {
    if (state_ == FAILED)
      return -1;
    if (state_ != DATA)
    {
      if (!next_framing())
        return -1;
      continue;
    }
    size_t const want = static_cast<size_t>(std::min<uint64_t>(size - filled, data_left_));
    ssize_t const got = receive(buffer + filled, want);
    if (got <= 0)
    {
      fail("the body broke off");
      return -1;
    }
    filled += static_cast<size_t>(got);
    data_left_ -= static_cast<uint64_t>(got);
    if (data_left_ == 0)
    {
      // When the buffer is full just here, the line end and the closing chunk are left to the next
      // fill(), which then returns 0.
      if (chunked_)
        state_ = DATA_END;
      else
        end();
    }
  }
  return state_ == FAILED ? -1 : static_cast<ssize_t>(filled);
}

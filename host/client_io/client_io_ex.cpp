/*
 * Carries files to and from a storage server over HTTP. Short requests such as ping, stat or
 * truncate run on the caller's thread through http_, while a file's bytes travel on a thread owned
 * by a Transfer, with a Byte_Pipe in between. start_write() and start_read() launch that thread,
 * write() and read_in_place() work the pipe, and finish_write() or stop_transfer() joins it. mode_
 * and transfer_ tell what is open, one file at a time and only after connect().
 * Http_Stream::serves() decides whether the thread uses Http_Stream or httplib; both ways report
 * through the same Transfer fields.
 */
#include "client_io/client_io_ex.h"

#include "client_io/compression.h"
#include "client_io/http_stream.h"
#include "client_io/stream_codec.h"
#include "http/uri.h"
#include "json_spirit/json_spirit_reader.h"
#include "json_spirit/json_spirit_value.h"

#include <httplib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace
{
  // Chunks of the pipe between a caller and its transfer thread: at most
  // PIPE_CHUNKS * PIPE_CHUNK_SIZE bytes of a file are in flight.
  const size_t PIPE_CHUNK_SIZE = 1024 * 1024;
  const size_t PIPE_CHUNKS = 4;
  // Cap on the part of an answer's body that is kept in memory; the rest is dropped.
  const size_t MAX_ERROR_BODY = 4096;
  // A rollback vector longer than this goes in a request body: header lines
  // are limited on the way.
  const size_t MAX_VECTOR_HEADER = 6000;
  const char ROLLBACK_VECTOR[] = "X-Rollback-Vector";

  // Takes a plain path, not an encoded one: a percent sign is itself escaped, so "a b" becomes
  // "a%20b" but "a%20b" becomes "a%2520b". Slashes stay as separators. The unsigned char keeps
  // bytes above 127 valid for isalnum() and as indexes into the digits.
  std::string encode_path(const std::string &path)
  {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path)
    {
      if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
        out += static_cast<char>(c);
      else
      {
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    return out;
  }

  // HTTP header names do not depend on case.
  bool is_header_name(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

  // The server's error text from its JSON answer, or the status.
  std::string answer_error(int status, const std::string &body)
  {
    // {"error":{"message":"disk full"}} with status 507 gives "disk full (HTTP 507)". The type is
    // checked at each level, so an answer of another shape falls through to the bare status.
    json_spirit::Value value;
    if (json_spirit::read(body, value) && value.type() == json_spirit::obj_type)
    {
      const json_spirit::Object &obj = value.get_obj();
      auto error = obj.find("error");
      if (error != obj.end() && error->second.type() == json_spirit::obj_type)
      {
        auto message = error->second.get_obj().find("message");
        if (message != error->second.get_obj().end() && message->second.type() == json_spirit::str_type)
          return message->second.get_str() + " (HTTP " + std::to_string(status) + ")";
      }
    }
    return "HTTP status " + std::to_string(status);
  }

  // Gives 0 when the answer is not a JSON object or the key is missing or not an integer, so a
  // caller cannot tell these from a true 0.
  uint64_t answer_number(const std::string &body, const char *key)
  {
    json_spirit::Value value;
    if (!json_spirit::read(body, value) || value.type() != json_spirit::obj_type)
      return 0;
    auto it = value.get_obj().find(key);
    if (it == value.get_obj().end() || it->second.type() != json_spirit::int_type)
      return 0;
    return static_cast<uint64_t>(it->second.get_int64());
  }

  // Used for the client kept in http_ and for a new one in each httplib transfer, so a long
  // transfer does not share a connection with the short requests.
  std::unique_ptr<httplib::Client> make_client(const std::string &origin, const Client_IO_Base::Options &options)
  {
    std::unique_ptr<httplib::Client> client(new httplib::Client(origin));
    time_t const timeout = options.socket_timeout_seconds > 0 ? options.socket_timeout_seconds : 60;
    client->set_connection_timeout(timeout);
    client->set_read_timeout(timeout);
    client->set_write_timeout(timeout);
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
    // target() has already encoded the path; encoding it again would turn "%20" into "%2520".
    client->set_url_encode(false);
    client->enable_server_certificate_verification(true);
    return client;
  }

  // The same rule as in make_client(): zero or a negative setting means 60 seconds.
  int timeout_of(const Client_IO_Base::Options &options)
  {
    return options.socket_timeout_seconds > 0 ? static_cast<int>(options.socket_timeout_seconds) : 60;
  }
}

// One streamed request on a thread of its own, joined by close().
struct Client_IO_Ex::Transfer
{
  Transfer() : pipe(PIPE_CHUNK_SIZE, PIPE_CHUNKS) {}
  // The thread works on this object through a plain pointer, and destroying a std::thread that is
  // still joinable ends the process. The abort must come before the join, as the thread may be
  // blocked on the pipe.
  ~Transfer()
  {
    if (thread.joinable())
    {
      pipe.abort("the transfer was stopped");
      thread.join();
    }
  }

  Byte_Pipe pipe;
  std::thread thread;
  // Guards answered, status, body and error, which the transfer thread sets and the caller reads.
  // The pipe has a lock of its own.
  std::mutex mutex;
  std::condition_variable answered_cv;
  bool answered = false;  // a read's status line and header arrived
  int status = 0;
  std::string body;       // a write's answer, or an error answer
  std::string error;      // transport failure
};

Client_IO_Ex::Client_IO_Ex() = default;

Client_IO_Ex::~Client_IO_Ex()
{
  stop_transfer();
}

bool Client_IO_Ex::fail(const std::string &text)
{
  error_ = text;
  return false;
}

std::string Client_IO_Ex::target(const std::string &path) const
{
  // Leading slashes are cut so that exactly one stands between base path and name. An empty path
  // gives the base path with a slash, which the ping in connect() uses.
  std::string p = path;
  while (!p.empty() && p[0] == '/')
    p.erase(0, 1);
  return encode_path(base_path_ + "/" + p);
}

bool Client_IO_Ex::connect(const std::string &url, const Options &options)
{
  disconnect();
  URI uri;
  if (!URI_Parser::parse(url, uri) || (uri.scheme() != "http" && uri.scheme() != "https"))
    return fail("Invalid storage url " + url);
  // Data the pool expects enciphered is never stored in the clear.
  if (options.encryption_algorithm != ENCRYPT_NONE)
    return fail("Client-side encryption is not supported by this storage client; use the pool's server-side "
                "encryption");
  options_ = options;
  origin_ = uri.scheme() + "://" + (uri.host().find(':') != std::string::npos ? "[" + uri.host() + "]" : uri.host()) +
            ":" + std::to_string(uri.port());
  base_path_ = uri.path();
  while (!base_path_.empty() && base_path_.back() == '/')
    base_path_.pop_back();
  // The client must exist before the ping, because request_json() refuses to run without it. If
  // the ping fails it is dropped again, and connected_ stays false.
  http_ = make_client(origin_, options_);
  std::string body;
  int status = 0;
  if (!request_json("GET", "", "op=ping", body, status))
  {
    http_.reset();
    return false;
  }
  connected_ = true;
  return true;
}

void Client_IO_Ex::disconnect()
{
  // An upload still open is aborted here, not completed; only close() completes one.
  stop_transfer();
  mode_ = 0;
  http_.reset();
  connected_ = false;
}

// A short request on the caller's thread; true for a 2xx answer.
bool Client_IO_Ex::request_json(const char *method, const std::string &path, const std::string &query,
                                std::string &body, int &status)
{
  // Cleared first, so after a request that got no answer status_ is 0 and not the status of an
  // earlier one.
  status_ = 0;
  if (!http_)
    return fail("Not connected to the storage server");
  httplib::Headers headers;
  // The content type and the rollback vector concern file transfers, so short requests go without
  // them. Options with an empty value are not sent.
  for (const auto &option : options_.extra_options)
    if (!option.second.empty() && !is_header_name(option.first, "Content-Type") &&
        !is_header_name(option.first, ROLLBACK_VECTOR))
      headers.emplace(option.first, option.second);
  std::string const where = target(path) + (query.empty() ? "" : "?" + query);
  // Any method other than GET and DELETE is sent as a POST with an empty body; the arguments are
  // in the query.
  httplib::Result result = strcmp(method, "GET") == 0      ? http_->Get(where.c_str(), headers)
                           : strcmp(method, "DELETE") == 0 ? http_->Delete(where.c_str(), headers)
                                                           : http_->Post(where.c_str(), headers, "", 0, "text/plain");
  if (!result)
    return fail("Failed to reach the storage server " + origin_ + ": " + httplib::to_string(result.error()));
  // Status and body are handed out before the status is judged, so the caller has them for a
  // refused request too.
  status = status_ = result->status;
  body = result->body;
  if (status < 200 || status > 299)
    return fail(answer_error(status, body));
  return true;
}

// Asks the server before any data is sent, so a refusal is reported by the opening call instead of
// by a later write. Overwriting is the default; only its refusal is spelled out in the query.
bool Client_IO_Ex::check_open(const std::string &path, const char *mode, bool overwrite)
{
  std::string body;
  int status = 0;
  return request_json("POST", path, std::string("op=open&mode=") + mode + (overwrite ? "" : "&overwrite=0"), body,
                      status);
}

bool Client_IO_Ex::open(const std::string &path, int mode, int flags, int permissions)
{
  if (!connected_)
    return fail("Not connected to the storage server");
  if (mode_ != 0)
    close();
  // The low two bits hold the access mode and the merge flag is tested apart. Merging goes with
  // writing only: a read mode with that flag passes the read branch by and is refused as invalid.
  int const access = mode & 3;
  bool const merge = (mode & MODE_MERGE_IMAGE) != 0;
  if (access == MODE_READ && !merge)
    return start_read(path);
  if (access != MODE_WRITE)
    return fail("Invalid open mode " + std::to_string(mode));
  // A non-empty Content-Type among the extra options replaces the default type of the upload.
  auto type = options_.extra_options.find("Content-Type");
  std::string content_type = type != options_.extra_options.end() && !type->second.empty()
                               ? type->second : std::string("application/octet-stream");
  if (!check_open(path, merge ? "merge" : "write", true))
    return false;
  return start_write(path, merge ? "mode=merge" : "", content_type);
}

// Returns as soon as the thread is started, without waiting for the server. A failure of the
// upload therefore shows up in a later write() or in finish_write().
bool Client_IO_Ex::start_write(const std::string &path, const std::string &query, const std::string &content_type)
{
  stop_transfer();
  transfer_.reset(new Transfer);
  Transfer *t = transfer_.get();
  httplib::Headers headers;
  // The same fields in two forms, one for each way of sending. The content type is added only to
  // this list, because httplib's Put() takes it as an argument of its own.
  std::vector<std::pair<std::string, std::string>> stream_headers;
  for (const auto &option : options_.extra_options)
    if (!option.second.empty() && !is_header_name(option.first, "Content-Type"))
    {
      headers.emplace(option.first, option.second);
      stream_headers.emplace_back(option.first, option.second);
    }
  stream_headers.emplace_back("Content-Type", content_type);
  std::string const where = target(path) + (query.empty() ? "" : "?" + query);
  std::string const origin = origin_;
  // The thread gets copies of all it needs from this object, so it never reads members that the
  // caller's thread may change.
  Options const options = options_;
  t->thread = std::thread([t, headers, stream_headers, where, origin, options, content_type] {
    if (Http_Stream::serves(origin))
      return put_streamed(t, origin, where, stream_headers, timeout_of(options));
    std::unique_ptr<httplib::Client> client = make_client(origin, options);
    std::vector<char> chunk;
    httplib::Result result = client->Put(
      where.c_str(), headers,
      [t, &chunk](size_t, httplib::DataSink &sink) {
        // httplib calls this once for each piece. The chunk sent by the previous call goes back to
        // the pipe before the next is taken, so the same few buffers go round.
        if (!chunk.empty() || chunk.capacity() != 0)
          t->pipe.recycle(std::move(chunk));
        // A moved-from vector has no promised content, so pop() is given a fresh one.
        chunk = std::vector<char>();
        if (t->pipe.pop(chunk))
          return sink.write(chunk.data(), chunk.size());
        // pop() returns false in two cases. After a failure the upload is broken off by returning
        // false; at a clean end done() completes the body.
        if (t->pipe.failed())
          return false;
        sink.done();
        return true;
      },
      content_type.c_str());
    std::lock_guard<std::mutex> lock(t->mutex);
    if (!result)
    {
      t->error = "Failed to send to the storage server " + origin + ": " + httplib::to_string(result.error());
    }
    else
    {
      t->status = result->status;
      t->body = result->body.substr(0, MAX_ERROR_BODY);
    }
    // The caller may wait in write() for room that no one will make now.
    t->pipe.abort(t->error.empty() ? answer_error(t->status, t->body) : t->error);
  });
  mode_ = MODE_WRITE;
  open_path_ = path;
  return true;
}

// Unlike start_write(), waits until the server has answered, so a missing file fails the opening
// call and not the first read.
bool Client_IO_Ex::start_read(const std::string &path)
{
  stop_transfer();
  transfer_.reset(new Transfer);
  Transfer *t = transfer_.get();
  httplib::Headers headers;
  std::vector<std::pair<std::string, std::string>> stream_headers;
  std::string vector_body;
  for (const auto &option : options_.extra_options)
  {
    if (option.second.empty())
      continue;
    // A vector of 6000 characters still travels as a header field; one of 6001 goes in the body,
    // and the request becomes a POST with op=read.
    if (is_header_name(option.first, ROLLBACK_VECTOR) && option.second.size() > MAX_VECTOR_HEADER)
      vector_body = option.second;
    else
    {
      headers.emplace(option.first, option.second);
      stream_headers.emplace_back(option.first, option.second);
    }
  }
  std::string const where = target(path) + (vector_body.empty() ? "" : "?op=read");
  std::string const origin = origin_;
  Options const options = options_;
  t->thread = std::thread([t, headers, stream_headers, where, origin, options, vector_body] {
    if (Http_Stream::serves(origin))
      return get_streamed(t, origin, where, stream_headers, vector_body, timeout_of(options));
    std::unique_ptr<httplib::Client> client = make_client(origin, options);
    // Wakes start_read() as soon as the status is known, before the first data arrive.
    auto on_answer = [t](const httplib::Response &response) {
      std::lock_guard<std::mutex> lock(t->mutex);
      t->status = response.status;
      t->answered = true;
      t->answered_cv.notify_all();
      return true;
    };
    auto on_data = [t](const char *data, size_t n) {
      int status;
      {
        std::lock_guard<std::mutex> lock(t->mutex);
        status = t->status;
        if (status < 200 || status > 299)
        {
          // An error answer's text is kept for the message and never reaches the pipe, where the
          // reader would take it for file data. Returning true lets the rest of it drain.
          if (t->body.size() < MAX_ERROR_BODY)
            t->body.append(data, std::min(n, MAX_ERROR_BODY - t->body.size()));
          return true;
        }
      }
      // The lock is released by now. This write may block until the reader makes room, and
      // start_read() needs the mutex to see the answer.
      return t->pipe.write(data, n);
    };
    auto send = [&]() -> httplib::Result {
      if (vector_body.empty())
        return client->Get(where.c_str(), headers, on_answer, on_data);
      // The library posts bodies whole; this one is a range list, small
      // beside the image that comes back.
      httplib::Request request;
      request.method = "POST";
      request.path = where;
      request.headers = headers;
      request.body = vector_body;
      request.set_header("Content-Type", "text/plain");
      request.response_handler = on_answer;
      request.content_receiver = [on_data](const char *data, size_t n, uint64_t, uint64_t) {
        return on_data(data, n);
      };
      return client->send(request);
    };
    httplib::Result result = send();
    std::string failure;
    {
      std::lock_guard<std::mutex> lock(t->mutex);
      // If the pipe has already failed, the request ended because the caller aborted it, so no
      // transport error is recorded.
      if (!result && !t->pipe.failed())
        t->error = "Failed to read from the storage server " + origin + ": " + httplib::to_string(result.error());
      else if (result && (result->status < 200 || result->status > 299))
        t->error = answer_error(result->status, t->body);
      failure = t->error;
      // Set again for a request that ended without any header; otherwise start_read() would wait
      // forever.
      t->answered = true;
      t->answered_cv.notify_all();
    }
    // The pipe ends only after the error is stored, so a reader woken by it finds the text in the
    // Transfer.
    t->pipe.finish(failure.empty(), failure);
  });
  // The answer's status tells a missing or refused file at once.
  std::unique_lock<std::mutex> lock(t->mutex);
  t->answered_cv.wait(lock, [t] { return t->answered; });
  // Without an answer the status is still 0, which the range test below counts as a failure too.
  int const status = t->status;
  lock.unlock();
  if (status < 200 || status > 299)
  {
    // For a refused read nothing enters the pipe, so the thread ends by itself and the join cannot
    // hang on a full one. After it, the fields can be read without the lock.
    t->thread.join();
    std::string const why = t->error.empty() ? answer_error(status, t->body) : t->error;
    transfer_.reset();
    return fail(why);
  }
  mode_ = MODE_READ;
  open_path_ = path;
  return true;
}

// The upload loop for origins that Http_Stream serves; runs on the transfer thread and leaves the
// same results as the httplib branch of start_write().
void Client_IO_Ex::put_streamed(Transfer *t, const std::string &origin, const std::string &where,
                                const std::vector<std::pair<std::string, std::string>> &headers, int timeout_seconds)
{
  Http_Stream stream;
  bool sent = stream.open(origin, timeout_seconds) && stream.send_head("PUT", where, headers, nullptr, true);
  bool stopped = false;
  std::vector<char> chunk;
  while (sent)
  {
    if (!chunk.empty() || chunk.capacity() != 0)
      t->pipe.recycle(std::move(chunk));
    chunk = std::vector<char>();
    if (!t->pipe.pop(chunk))
    {
      // Tells an aborted pipe from the clean end of the data. Both leave the loop with sent still
      // true, so this flag alone keeps the closing chunk from being sent after an abort.
      stopped = t->pipe.failed();
      break;
    }
    sent = stream.send_chunk(chunk.data(), chunk.size());
  }
  // A failed send leaves the loop with the chunk still held here, so it is given back now.
  if (!chunk.empty() || chunk.capacity() != 0)
    t->pipe.recycle(std::move(chunk));
  // An upload cut short ends without its last chunk, so the server never
  // takes it for a whole file.
  if (sent && !stopped)
    sent = stream.end_chunks();
  // A server that refused the upload may have answered before it ended:
  // its answer says why, so it is read even after a failed send.
  int status = 0;
  std::string body;
  // After an abort no answer is awaited, since the server has not been given a whole request.
  // Otherwise the body is read to its end, but only its first 4096 bytes are kept.
  bool const answered = !stopped && stream.read_head(status) && stream.read_body([&body](const char *data, size_t n) {
    if (body.size() < MAX_ERROR_BODY)
      body.append(data, std::min(n, MAX_ERROR_BODY - body.size()));
    return true;
  });
  std::lock_guard<std::mutex> lock(t->mutex);
  if (stopped)
    t->error = "Failed to send to the storage server " + origin + ": the transfer was stopped";
  else if (!answered)
    t->error = "Failed to send to the storage server " + origin + ": " + stream.error();
  else
  {
    t->status = status;
    t->body = body;
  }
  // The caller may wait in write() for room that no one will make now.
  t->pipe.abort(t->error.empty() ? answer_error(t->status, t->body) : t->error);
}

// The download counterpart, used by start_read(): one request, then the body piece by piece into
// the pipe. Each step runs only if those before it succeeded, and the first failure falls through
// to the common end.
void Client_IO_Ex::get_streamed(Transfer *t, const std::string &origin, const std::string &where,
                                const std::vector<std::pair<std::string, std::string>> &headers,
                                const std::string &vector_body, int timeout_seconds)
{
  Http_Stream stream;
  int status = 0;
  bool ok = stream.open(origin, timeout_seconds);
  if (ok && vector_body.empty())
    ok = stream.send_head("GET", where, headers, nullptr, false);
  else if (ok)
  {
    // The range list goes in the body: header lines are limited on the way.
    std::vector<std::pair<std::string, std::string>> with_type = headers;
    with_type.emplace_back("Content-Type", "text/plain");
    ok = stream.send_head("POST", where, with_type, &vector_body, false);
  }
  ok = ok && stream.read_head(status);
  // Published before the body is read, so start_read() can return while the data are still coming.
  if (ok)
  {
    std::lock_guard<std::mutex> lock(t->mutex);
    t->status = status;
    t->answered = true;
    t->answered_cv.notify_all();
  }
  // Also false when no header was read, as the status is then 0.
  bool const success = status >= 200 && status <= 299;
  // The status is fixed once the header is read: data go to the pipe, an
  // error answer's text to the body, without a lock per piece.
  std::string error_body;
  bool const whole = ok && stream.read_body([&](const char *data, size_t n) {
    // False once the caller has aborted the pipe, which ends the reading of the body.
    if (success)
      return t->pipe.write(data, n);
    if (error_body.size() < MAX_ERROR_BODY)
      error_body.append(data, std::min(n, MAX_ERROR_BODY - error_body.size()));
    return true;
  });
  std::string failure;
  {
    std::lock_guard<std::mutex> lock(t->mutex);
    t->body = error_body;
    // An incomplete body counts as an error only if the pipe has not failed; otherwise it was the
    // caller who stopped the transfer.
    if (!whole && !t->pipe.failed())
      t->error = "Failed to read from the storage server " + origin + ": " + stream.error();
    else if (ok && !success)
      t->error = answer_error(status, t->body);
    failure = t->error;
    // Covers the paths where opening, sending or reading the header failed and nobody has woken
    // start_read() yet.
    t->answered = true;
    t->answered_cv.notify_all();
  }
  t->pipe.finish(failure.empty(), failure);
}

// The copying form of read_in_place(), with the same results: the count, 0 at the end, -1 on
// failure. It may return fewer bytes than asked for.
ssize_t Client_IO_Ex::read(void *buf, size_t size)
{
  const void *data = nullptr;
  ssize_t const n = read_in_place(data, size);
  if (n > 0)
    std::memcpy(buf, data, static_cast<size_t>(n));
  return n;
}

ssize_t Client_IO_Ex::read_in_place(const void *&data, size_t size)
{
  // fail() returns a bool, so the comma operator supplies the -1.
  if (mode_ != MODE_READ || !transfer_)
    return fail("No file is open for reading"), -1;
  ssize_t const n = transfer_->pipe.read_in_place(data, size);
  if (n < 0)
  {
    // The transfer's own text comes first because it names the server or the HTTP error; the
    // pipe's text serves when there is none. The thread may still be setting the fields, hence the
    // lock.
    std::lock_guard<std::mutex> lock(transfer_->mutex);
    fail(transfer_->error.empty() ? transfer_->pipe.error() : transfer_->error);
  }
  return n;
}

// Takes all of the bytes or fails; there is no partial count. Success means only that the pipe has
// them: whether the server stored them is known when finish_write() returns. May block while the
// pipe is full.
ssize_t Client_IO_Ex::write(const void *buf, size_t size)
{
  if (mode_ != MODE_WRITE || !transfer_)
    return fail("No file is open for writing"), -1;
  if (!transfer_->pipe.write(buf, size))
  {
    std::string const why = transfer_->pipe.error();
    return fail(why.empty() ? "The storage server stopped taking data" : why), -1;
  }
  return static_cast<ssize_t>(size);
}

// Needs a running write transfer. Ending the pipe lets the thread send the end of the body and
// read the answer, and the join waits for that, so the order of these steps is fixed.
bool Client_IO_Ex::finish_write()
{
  Transfer *t = transfer_.get();
  t->pipe.finish(true);
  t->thread.join();
  int status;
  std::string body, error;
  {
    std::lock_guard<std::mutex> lock(t->mutex);
    status = t->status;
    body = t->body;
    error = t->error;
  }
  // Dropped before the result is judged, so a failed upload leaves nothing open either.
  transfer_.reset();
  if (!error.empty())
    return fail(error);
  if (status < 200 || status > 299)
    return fail(answer_error(status, body));
  // Stays 0 if the server's answer does not tell the stored size.
  storage_size_ = answer_number(body, "storage_size");
  return true;
}

// For a write this is where the upload's outcome is learned, so its result matters. For a read it
// drops whatever was not yet read and succeeds.
bool Client_IO_Ex::close()
{
  int const mode = mode_;
  // Reset before anything can fail, so the client counts as closed whatever the result.
  mode_ = 0;
  if (!transfer_)
    return mode != 0 || fail("No file is open");
  if (mode == MODE_WRITE)
    return finish_write();
  stop_transfer();
  return true;
}

void Client_IO_Ex::stop_transfer()
{
  if (!transfer_)
    return;
  // The abort wakes a thread blocked on the pipe so that the join can end, and the Transfer is
  // freed last because the thread uses it until then. An upload stopped this way is not completed
  // on the server.
  transfer_->pipe.abort("the transfer was stopped");
  if (transfer_->thread.joinable())
    transfer_->thread.join();
  transfer_.reset();
}

// Works by path over http_, so no file has to be open; the same holds for size(), stat() and
// remove().
bool Client_IO_Ex::truncate(const std::string &path, uint64_t size)
{
  std::string body;
  int status = 0;
  return request_json("POST", path, "op=truncate&size=" + std::to_string(size), body, status);
}

int64_t Client_IO_Ex::size(const std::string &path)
{
  std::string body;
  int status = 0;
  if (!request_json("GET", path, "op=stat", body, status))
    return -1;
  // -1 is returned only for a failed request; an answer without a usable size gives 0.
  return static_cast<int64_t>(answer_number(body, "size"));
}

bool Client_IO_Ex::stat(const std::string &path, uint64_t &size, uint64_t &storage_size)
{
  std::string body;
  int status = 0;
  // On failure both outputs keep the values the caller put in.
  if (!request_json("GET", path, "op=stat", body, status))
    return false;
  size = answer_number(body, "size");
  storage_size = answer_number(body, "storage_size");
  return true;
}

bool Client_IO_Ex::remove(const std::string &path)
{
  std::string body;
  int status = 0;
  return request_json("DELETE", path, "", body, status);
}

// Uploads a local file, compressing it on the way if the remote name calls for it. The caller's
// thread reads and compresses while the transfer thread sends. original_size_ counts the local
// bytes, and finish_write() sets storage_size_ from the server's answer.
bool Client_IO_Ex::put_file(const std::string &local, const std::string &remote, bool overwrite, size_t buffer_size,
                            size_t block_size, const Progress &progress)
{
  if (!connected_)
    return fail("Not connected to the storage server");
  if (mode_ != 0)
    close();
  original_size_ = 0;
  storage_size_ = 0;
  int const fd = ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return fail("Failed to open " + local + ": " + strerror(errno));
  std::unique_ptr<Stream_Codec> codec = Stream_Codec::compressor(compression_of_path(remote), 0);
  if (block_size == 0)
    block_size = 8192;
  if (buffer_size < block_size)
    buffer_size = block_size;
  // Rounded down to whole blocks: 100000 with blocks of 8192 becomes 98304. The buffer was raised
  // to at least one block above, so this never gives 0.
  buffer_size -= buffer_size % block_size;
  // The overwrite choice goes out with both requests, the check and the upload itself. If either
  // step fails, the loop is skipped and the common cleanup below runs.
  bool ok = check_open(remote, "write", overwrite) && start_write(remote, overwrite ? "" : "overwrite=0",
                                                                  "application/octet-stream");
  std::vector<char> buffer(buffer_size);
  std::string packed;
  while (ok)
  {
    ssize_t const n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
    {
      ok = fail("Failed to read " + local + ": " + strerror(errno));
      break;
    }
    packed.clear();
    if (n == 0)
    {
      // At the end of the file the codec may still hold data, which must be sent before the upload
      // is finished.
      if (codec && !codec->finish(packed))
        ok = fail(codec->error());
      else if (!packed.empty() && write(packed.data(), packed.size()) < 0)
        ok = false;
      break;
    }
    original_size_ += static_cast<uint64_t>(n);
    const char *out = buffer.data();
    size_t out_n = static_cast<size_t>(n);
    if (codec)
    {
      if (!codec->update(buffer.data(), static_cast<size_t>(n), packed))
      {
        ok = fail(codec->error());
        break;
      }
      out = packed.data();
      out_n = packed.size();
    }
    // A codec may take input without giving output yet, so an empty result is not written.
    // Progress is told the bytes read from the local file, not the compressed ones, and can stop
    // the upload by returning false.
    if (out_n != 0 && write(out, out_n) < 0)
      ok = false;
    else if (progress && !progress(static_cast<uint64_t>(n)))
      ok = fail("The upload of " + local + " was stopped");
  }
  ::close(fd);
  if (!ok)
  {
    std::string const why = error_;
    // Aborts instead of finishing, so that the server does not take the part already sent for the
    // whole file.
    stop_transfer();
    mode_ = 0;
    return fail(why);
  }
  mode_ = 0;
  return finish_write();
}

// Downloads into a local file, decompressing according to the remote name. After a failure, what
// was already written stays in the local file.
bool Client_IO_Ex::get_file(const std::string &remote, const std::string &local, int open_flags, size_t block_size,
                            const Progress &progress)
{
  if (!connected_)
    return fail("Not connected to the storage server");
  if (mode_ != 0)
    close();
  std::unique_ptr<Stream_Codec> codec = Stream_Codec::decompressor(compression_of_path(remote));
  // The remote file is opened first, so a missing or refused one fails before the local file is
  // created or truncated.
  if (!start_read(remote))
    return false;
  int const fd = ::open(local.c_str(), open_flags, 0640);
  if (fd < 0)
  {
    stop_transfer();
    mode_ = 0;
    return fail("Failed to open " + local + ": " + strerror(errno));
  }
  bool ok = true;
  // Block sizes below 65536 are replaced by a buffer of 1 MiB: 4096 gives 1048576, while 65536 is
  // used as it is.
  std::vector<char> buffer(block_size < 65536 ? 1024 * 1024 : block_size);
  std::string plain;
  // ::write() may take only part of the data or be interrupted by a signal, so this goes on until
  // everything is written.
  auto put = [&](const char *data, size_t n) {
    while (n > 0)
    {
      ssize_t const w = ::write(fd, data, n);
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0)
        return fail("Failed to write " + local + ": " + strerror(errno));
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  };
  for (;;)
  {
    ssize_t const n = read(buffer.data(), buffer.size());
    if (n < 0)
    {
      ok = false;
      break;
    }
    plain.clear();
    if (n == 0)
    {
      if (codec && !codec->finish(plain))
        ok = fail("Failed to decompress " + remote + ": " + codec->error());
      break;
    }
    if (codec)
    {
      if (!codec->update(buffer.data(), static_cast<size_t>(n), plain))
      {
        ok = fail("Failed to decompress " + remote + ": " + codec->error());
        break;
      }
      ok = put(plain.data(), plain.size());
    }
    else
    {
      ok = put(buffer.data(), static_cast<size_t>(n));
    }
    // Progress counts the bytes received, before decompression, and is told only of pieces already
    // written to the local file.
    if (ok && progress && !progress(static_cast<uint64_t>(n)))
      ok = fail("The download of " + remote + " was stopped");
    if (!ok)
      break;
  }
  // Some file systems report a failed write only at close, so its result counts too, unless an
  // earlier error is already there to report.
  if (::close(fd) != 0 && ok)
    ok = fail("Failed to write " + local + ": " + strerror(errno));
  std::string const why = error_;
  stop_transfer();
  mode_ = 0;
  return ok || fail(why);
}

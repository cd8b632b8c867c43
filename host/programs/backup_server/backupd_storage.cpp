#include "backupd_storage.h"
#include "backupd_names.h"
#include "backupd_fd_io.h"

#include "backupd_image_stream.h"
#include "backupd_pool_sweep.h"
#include "backupd_write_behind.h"
#include "http_body_reader.h"
#include "http_server.h"

#include "http/base64.h"
#include "json_spirit/json_spirit_reader.h"
#include "zolm/blocks.h"
#include "zolm/image_data_callback.h"
#include "zolm/image_format.h"
#include "zolm/image_parser.h"

#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace
{
  const size_t IO_CHUNK = 1024 * 1024;
  const uint64_t SECTOR = zolm::image::SECTOR_SIZE;
  const size_t MAX_VECTOR_BODY = 64 * 1024 * 1024;
  const char VECTOR_PREFIX[] = "data:application/json;base64,";

  void reply(httplib::Response &response, int status, const std::string &body)
  {
    response.status = status;
    response.set_content(body, "application/json");
  }

  // The length of the well-formed UTF-8 sequence at text[at], 0 when there
  // is none (a stray or cut byte, an overlong form, a surrogate).
  size_t utf8_sequence(const std::string &text, size_t at)
  {
    unsigned char const lead = static_cast<unsigned char>(text[at]);
    size_t const length = lead < 0x80 ? 1 : lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3
                                          : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
    if (length == 0 || at + length > text.size())
      return 0;
    for (size_t i = 1; i < length; ++i)
      if ((static_cast<unsigned char>(text[at + i]) & 0xc0) != 0x80)
        return 0;
    if (length == 1)
      return 1;
    unsigned char const second = static_cast<unsigned char>(text[at + 1]);
    if ((lead == 0xe0 && second < 0xa0) || (lead == 0xed && second > 0x9f) || (lead == 0xf0 && second < 0x90) ||
        (lead == 0xf4 && second > 0x8f))
      return 0;
    return length;
  }

  // A JSON string of any bytes: paths come from the request as they were
  // sent, so control characters and bytes that are not UTF-8 are escaped
  // (a byte as the code point of its value) rather than passed on raw.
  std::string quote(const std::string &text)
  {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t at = 0; at < text.size();)
    {
      unsigned char const c = static_cast<unsigned char>(text[at]);
      size_t const length = utf8_sequence(text, at);
      if (c == '"' || c == '\\')
        out += '\\', out += static_cast<char>(c);
      else if (length > 1 || (length == 1 && c >= 0x20 && c != 0x7f))
        out.append(text, at, length);
      else
        out += "\\u00", out += hex[c >> 4], out += hex[c & 15];
      at += length > 1 ? length : 1;
    }
    return out + "\"";
  }

  void reply_error(httplib::Response &response, int status, const std::string &message)
  {
    reply(response, status,
          "{\"error\":{\"code\":" + std::to_string(status) + ",\"message\":" + quote(message) + "}}");
  }

  // Where the body stopped on the connection is not known: it closes after
  // the answer.
  void broken_upload(httplib::Response &response, const std::string &shown, const std::string &why)
  {
    reply_error(response, 400, "The upload of " + shown + " broke off" + (why.empty() ? "" : ": " + why));
    response.set_header("Connection", "close");
  }

  typedef std::function<bool(const char *data, size_t n)> Body_Sink;

  // Hands an upload's body to sink a buffer at a time (the last piece may be
  // shorter), received straight into buffer from the request's connection:
  // the library's reader would receive it 4 KiB at a time and pass each
  // piece through a buffer of its own. False when the body broke off or its
  // framing is malformed (why then says so), or when sink returned false.
  bool read_body(const httplib::Request &request, const httplib::ContentReader &reader, std::vector<char> &buffer,
                 const Body_Sink &sink, std::string &why)
  {
    Http_Connection *connection = Http_Server::request_connection();
    if (connection == nullptr)
      return reader([&sink](const char *data, size_t n) { return sink(data, n); });
    std::string const encoding = request.get_header_value("Transfer-Encoding");
    bool const chunked = ::strcasecmp(encoding.c_str(), "chunked") == 0;
    if (!encoding.empty() && !chunked)
      return why = "Transfer-Encoding " + encoding + " is not taken", false;
    Http_Body_Reader body(*connection, chunked, request.get_header_value<uint64_t>("Content-Length"));
    for (;;)
    {
      ssize_t const n = body.fill(buffer.data(), buffer.size());
      if (n < 0)
        return why = body.error(), false;
      if (n == 0)
        return true;
      if (!sink(buffer.data(), static_cast<size_t>(n)))
        return false;
    }
  }

  std::string stat_body(int fd)
  {
    struct stat st;
    if (fstat(fd, &st) != 0)
      return "{}";
    // What the file takes: its bytes, or fewer when it has holes (a merged
    // disk); block rounding of the filesystem is not counted.
    uint64_t const allocated = static_cast<uint64_t>(st.st_blocks) * 512;
    uint64_t const size = static_cast<uint64_t>(st.st_size);
    return "{\"size\":" + std::to_string(size) + ",\"storage_size\":" + std::to_string(std::min(size, allocated)) +
           "}";
  }

  // The ranges of a rollback vector ("data:application/json;base64," and a
  // JSON array of {"offset", "length"}), widened to whole sectors, sorted
  // and merged.
  bool parse_vector(const std::string &text, Blocks &ranges, std::string &error)
  {
    size_t const prefix = sizeof VECTOR_PREFIX - 1;
    if (text.compare(0, prefix, VECTOR_PREFIX) != 0)
      return error = "it must start with \"data:application/json;base64,\"", false;
    Base64_Decoder decoded(text.data() + prefix, text.size() - prefix);
    if (!decoded.ok())
      return error = "it is not Base64", false;
    json_spirit::Value value;
    if (!json_spirit::read(decoded.str(), value) || value.type() != json_spirit::array_type)
      return error = "it is not a JSON array", false;
    for (const json_spirit::Value &item : value.get_array())
    {
      if (item.type() != json_spirit::obj_type)
        return error = "an element is not an object", false;
      const json_spirit::Object &obj = item.get_obj();
      auto offset = obj.find("offset");
      auto length = obj.find("length");
      if (offset == obj.end() || length == obj.end() || offset->second.type() != json_spirit::int_type ||
          length->second.type() != json_spirit::int_type || offset->second.get_int64() < 0 ||
          length->second.get_int64() < 0)
        return error = "an element lacks a non-negative \"offset\" or \"length\"", false;
      uint64_t const start = static_cast<uint64_t>(offset->second.get_int64()) / SECTOR * SECTOR;
      uint64_t const end = static_cast<uint64_t>(offset->second.get_int64()) +
                           static_cast<uint64_t>(length->second.get_int64());
      if (length->second.get_int64() != 0)
        ranges.emplace_back(start, (end + SECTOR - 1) / SECTOR * SECTOR - start);
    }
    sort_and_merge(ranges);
    return true;
  }

}

// Where a request's file lies: the pool's directory it is relative to and
// its components.
struct Backupd_Storage::Target
{
  std::string pool;
  std::string root;
  std::vector<std::string> components;
  // In one of the pool's filesystems (merged disks) rather than its data
  // directory (stored images).
  bool in_filesystem = false;

  std::string name() const { return components.empty() ? std::string() : components.back(); }

  // The directory holding the file, opened without following any symbolic
  // link below the root; with create, missing directories are made. -1 with
  // errno on failure (ELOOP for a link).
  int open_parent(bool create) const
  {
    Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
      return -1;
    for (size_t i = 0; i + 1 < components.size(); ++i)
    {
      int next = ::openat(dir.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0 && errno == ENOENT && create)
      {
        if (::mkdirat(dir.get(), components[i].c_str(), 0750) != 0 && errno != EEXIST)
          return -1;
        next = ::openat(dir.get(), components[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (next < 0)
        return errno == ENOTDIR ? (errno = ELOOP, -1) : -1;
      dir.reset(next);
    }
    return dir.release();
  }

  int open_file(int flags, bool create_dirs = false) const
  {
    Fd dir(open_parent(create_dirs));
    if (dir.get() < 0)
      return -1;
    return ::openat(dir.get(), name().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0640);
  }
};

Backupd_Storage::Backupd_Storage(Backupd_Store &store, Backupd_Access_Keys &access_keys, std::string pools_dir)
  : store_(store), access_keys_(access_keys), pools_dir_(std::move(pools_dir))
{
}

bool Backupd_Storage::authorised(const httplib::Request &request)
{
  return access_keys_.find(request.get_header_value("X-Access-Key"));
}

namespace
{
  int errno_status(int error)
  {
    switch (error)
    {
    case ENOENT: return 404;
    case ELOOP:
    case ENOTDIR: return 403;
    case EEXIST: return 409;
    case EISDIR: return 409;
    default: return 500;
    }
  }

  std::string errno_text(int error, const std::string &what)
  {
    if (error == ELOOP || error == ENOTDIR)
      return "The path " + what + " leaves the pool (symbolic link)";
    if (error == ENOENT)
      return "No such file " + what;
    return what + ": " + strerror(error);
  }
}

bool Backupd_Storage::resolve(const httplib::Request &request, httplib::Response &response, Target &target)
{
  if (!authorised(request))
    return reply_error(response, 401, "Missing or unknown access key"), false;
  std::string const path = request.matches.size() > 1 ? request.matches[1].str() : std::string();
  std::vector<std::string> parts;
  for (const std::string &part : path_components(path))
  {
    if (part == "." || part == ".." || part.find('\0') != std::string::npos)
      return reply_error(response, 403, "The path " + path + " leaves the pool"), false;
    if (!part.empty())
      parts.push_back(part);
  }
  if (parts.empty() || !is_safe_name(parts[0]) || !store_.pool_exists(parts[0]))
    return reply_error(response, 404, "No such storage pool " + (parts.empty() ? std::string() : parts[0])), false;
  target.pool = parts[0];
  target.root = pools_dir_ + "/" + target.pool + "/data";
  parts.erase(parts.begin());
  Backupd_Store::Filesystem filesystem;
  if (parts.size() >= 2 && is_safe_name(parts[0]) && store_.get_filesystem(target.pool, parts[0], filesystem))
  {
    target.root = pools_dir_ + "/" + target.pool + "/filesystems/" + parts[0];
    target.in_filesystem = true;
    parts.erase(parts.begin());
  }
  target.components = parts;
  return true;
}

void Backupd_Storage::install(httplib::Server &server)
{
  const char *pattern = "/q4/storage/(.*)";
  server.Get(pattern, [this](const httplib::Request &request, httplib::Response &response) { get(request, response); });
  // Bodies of DELETE requests are read by the library's content-reader
  // routes first, so this route is one of them.
  server.Delete(pattern, [this](const httplib::Request &request, httplib::Response &response,
                                const httplib::ContentReader &) { remove(request, response); });
  server.Put(pattern, [this](const httplib::Request &request, httplib::Response &response,
                             const httplib::ContentReader &reader) { put(request, response, &reader); });
  server.Post(pattern, [this](const httplib::Request &request, httplib::Response &response,
                              const httplib::ContentReader &reader) {
    // Only a rollback vector comes in a body here: bounded.
    std::string body;
    bool too_large = false;
    bool const read = reader([&body, &too_large](const char *data, size_t n) {
      if (body.size() + n > MAX_VECTOR_BODY)
        return too_large = true, false;
      body.append(data, n);
      return true;
    });
    if (!read)
      return reply_error(response, too_large ? 413 : 400, too_large ? "The body is too large" : "Bad body");
    post(request, response, body);
  });
}

void Backupd_Storage::get(const httplib::Request &request, httplib::Response &response)
{
  Target target;
  if (!resolve(request, response, target))
    return;
  std::string const op = request.get_param_value("op");
  if (op == "ping")
    return reply(response, 200, "{\"pool\":" + quote(target.pool) + "}");
  if (target.components.empty())
    return reply_error(response, 400, "A file path is required");
  std::string const shown = target.pool + "/" + request.matches[1].str().substr(target.pool.size() + 1);
  Fd fd(target.open_file(O_RDONLY));
  if (fd.get() < 0)
    return reply_error(response, errno_status(errno), errno_text(errno, shown));
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return reply_error(response, 409, shown + " is not a file");
  if (op == "stat")
    return reply(response, 200, stat_body(fd.get()));
  if (!op.empty())
    return reply_error(response, 400, "Unknown operation " + op);

  std::string const vector = request.get_header_value("X-Rollback-Vector");
  if (request.get_header_value("Content-Type") == "image" || !vector.empty())
  {
    post(request, response, vector);
    return;
  }
  int const raw = fd.release();
  uint64_t const size = static_cast<uint64_t>(st.st_size);
  response.set_content_provider(
    size, "application/octet-stream",
    [raw](size_t offset, size_t length, httplib::DataSink &sink) {
      std::vector<char> buffer(std::min(length, IO_CHUNK));
      ssize_t const n = ::pread(raw, buffer.data(), buffer.size(), static_cast<off_t>(offset));
      if (n <= 0)
        return false;
      return sink.write(buffer.data(), static_cast<size_t>(n));
    },
    [raw](bool) { ::close(raw); });
}

void Backupd_Storage::post(const httplib::Request &request, httplib::Response &response, const std::string &body)
{
  Target target;
  if (!resolve(request, response, target))
    return;
  if (target.components.empty())
    return reply_error(response, 400, "A file path is required");
  std::string const shown = target.pool + "/" + request.matches[1].str().substr(target.pool.size() + 1);
  std::string const op = request.method == "GET" ? std::string("read") : request.get_param_value("op");
  if (op == "open")
  {
    std::string const mode = request.get_param_value("mode");
    if (mode != "write" && mode != "merge")
      return reply_error(response, 400, "Unknown open mode " + mode);
    Fd dir(target.open_parent(true));
    if (dir.get() < 0)
      return reply_error(response, errno_status(errno), errno_text(errno, shown));
    struct stat st;
    if (fstatat(dir.get(), target.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    {
      if (S_ISLNK(st.st_mode))
        return reply_error(response, 403, errno_text(ELOOP, shown));
      if (!S_ISREG(st.st_mode))
        return reply_error(response, 409, shown + " is not a file");
      if (request.get_param_value("overwrite") == "0")
        return reply_error(response, 409, shown + " exists already");
    }
    response.status = 204;
    return;
  }
  if (op == "truncate")
  {
    std::string const size_text = request.get_param_value("size");
    char *end = nullptr;
    errno = 0;
    unsigned long long const size = std::strtoull(size_text.c_str(), &end, 10);
    if (size_text.empty() || *end != '\0' || errno != 0 || size > static_cast<unsigned long long>(INT64_MAX))
      return reply_error(response, 400, "Invalid size " + size_text);
    Fd fd(target.open_file(O_WRONLY));
    if (fd.get() < 0)
      return reply_error(response, errno_status(errno), errno_text(errno, shown));
    if (ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
      return reply_error(response, 500, errno_text(errno, shown));
    return reply(response, 200, stat_body(fd.get()));
  }
  if (op != "read")
    return reply_error(response, 400, "Unknown operation " + op);

  Blocks ranges;
  bool const filtered = !body.empty();
  std::string error;
  if (filtered && !parse_vector(body, ranges, error))
    return reply_error(response, 400, "Invalid X-Rollback-Vector: " + error);
  Fd fd(target.open_file(O_RDONLY));
  if (fd.get() < 0)
    return reply_error(response, errno_status(errno), errno_text(errno, shown));
  // What the file is follows from where it lives and from the record a
  // merge write left, never from the guest data in a merged disk.
  bool const stored_image = !target.in_filesystem && Backupd_Image_Stream::holds_image(fd.get());
  auto stream = std::make_shared<Backupd_Image_Stream>(fd.release(), stored_image, filtered, std::move(ranges));
  if (!stored_image && !stream->open_raw(error))
    return reply_error(response, 500, "Cannot read " + shown + ": " + error);
  response.set_chunked_content_provider(
    "application/octet-stream", [stream](size_t, httplib::DataSink &sink) { return stream->step(sink); });
}

void Backupd_Storage::put(const httplib::Request &request, httplib::Response &response, const void *reader_ptr)
{
  const httplib::ContentReader &reader = *static_cast<const httplib::ContentReader *>(reader_ptr);
  Target target;
  if (!resolve(request, response, target))
    return;
  if (target.components.empty())
    return reply_error(response, 400, "A file path is required");
  std::string const shown = target.pool + "/" + request.matches[1].str().substr(target.pool.size() + 1);
  Fd dir(target.open_parent(true));
  if (dir.get() < 0)
    return reply_error(response, errno_status(errno), errno_text(errno, shown));
  // Held until the file has its name: the sweep of files no backup set
  // names passes over a directory being written into.
  if (!Backupd_Pool_Sweep::hold_directory(dir.get()))
    return reply_error(response, 500, errno_text(errno, shown));
  std::string const name = target.name();

  if (request.get_param_value("mode") == "merge")
  {
    // The image is applied in place; a disk-sized raw file results.
    Fd fd(::openat(dir.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (fd.get() < 0)
      return reply_error(response, errno_status(errno), errno_text(errno, shown));
    // Recorded before a byte of the guest lands in it.
    if (!target.in_filesystem && !Backupd_Image_Stream::mark_raw(fd.get()))
      return reply_error(response, 500, "Cannot record " + shown + " as a merged disk: " + strerror(errno));
    bool write_failed = false;
    int error = 0;
    zolm::Image_Data_Callback callback([&](uint64_t offset, const unsigned char *data, size_t n) {
      write_failed = !pwrite_all(fd.get(), data, n, offset);
      error = errno;
      return !write_failed;
    });
    zolm::Image_Parser parser(callback);
    bool parse_failed = false;
    std::vector<char> buffer(IO_CHUNK);
    std::string why;
    // After a failure the rest of the body is read and dropped: a client
    // still sending would otherwise see the connection cut, never the answer
    // that says why.
    bool const read = read_body(request, reader, buffer, [&parser, &parse_failed](const char *data, size_t n) {
      size_t consumed = 0;
      parse_failed = parse_failed || !parser.parse(data, n, consumed);
      return true;
    }, why);
    if (write_failed)
      return reply_error(response, 500, errno_text(error, shown));
    if (parse_failed || parser.error() != zolm::Image_Parser::E_OK)
      return reply_error(response, 400, "Invalid image for " + shown + ": " + parser.error_text());
    if (!read)
      return broken_upload(response, shown, why);
    if (parser.state() != zolm::Image_Parser::STATE_DESC_HDR)
      return reply_error(response, 400, "Invalid image for " + shown + ": the image is cut short");
    if (fsync(fd.get()) != 0)
      return reply_error(response, 500, errno_text(errno, shown));
    return reply(response, 200, stat_body(fd.get()));
  }

  // A new file is written aside and takes its name only when complete: a
  // broken upload never leaves a partial file under the name.
  // Its writer holds it while it writes: one nobody holds is a dead one.
  std::string temp;
  Fd fd(Backupd_Pool_Sweep::create_partial_upload(dir.get(), name, temp));
  if (fd.get() < 0)
    return reply_error(response, errno_status(errno), errno_text(errno, shown));
  std::vector<char> buffer(IO_CHUNK);
  std::string why;
  Write_Behind_File file(fd.get());
  bool write_failed = false;
  int error = 0;
  // Each buffer is written whole from where it was received. A failed write
  // drops the rest of the body rather than cutting the connection, so that
  // the client reads the answer with its reason ("No space left on device").
  bool const read = read_body(request, reader, buffer, [&](const char *data, size_t n) {
    if (!write_failed && !file.write(data, n))
      write_failed = true, error = errno;
    return true;
  }, why);
  if (read && !write_failed && !file.flush())
    write_failed = true, error = errno;
  std::string const stat_answer = stat_body(fd.get());
  if (!read || write_failed)
  {
    unlinkat(dir.get(), temp.c_str(), 0);
    return write_failed ? reply_error(response, 500, errno_text(error, shown)) : broken_upload(response, shown, why);
  }
  bool const keep_existing = request.get_param_value("overwrite") == "0";
  int const placed = keep_existing ? linkat(dir.get(), temp.c_str(), dir.get(), name.c_str(), 0)
                                   : renameat(dir.get(), temp.c_str(), dir.get(), name.c_str());
  error = errno;
  if (keep_existing || placed != 0)
    unlinkat(dir.get(), temp.c_str(), 0);
  // Held up to here: until it has its name, the file is a partial upload.
  fd.reset();
  if (placed != 0)
    return reply_error(response, errno_status(error), error == EEXIST ? shown + " exists already"
                                                                      : errno_text(error, shown));
  response.status = 201;
  response.set_content(stat_answer, "application/json");
}

void Backupd_Storage::remove(const httplib::Request &request, httplib::Response &response)
{
  Target target;
  if (!resolve(request, response, target))
    return;
  if (target.components.empty())
    return reply_error(response, 400, "A file path is required");
  std::string const shown = target.pool + "/" + request.matches[1].str().substr(target.pool.size() + 1);
  Fd dir(target.open_parent(false));
  if (dir.get() < 0 || unlinkat(dir.get(), target.name().c_str(), 0) != 0)
    return reply_error(response, errno_status(errno), errno_text(errno, shown));
  response.status = 204;
}

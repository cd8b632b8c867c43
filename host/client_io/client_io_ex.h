#ifndef CLIENT_IO_CLIENT_IO_EX_H
#define CLIENT_IO_CLIENT_IO_EX_H

#include "client_io/byte_pipe.h"
#include "client_io/client_io_base.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib
{
  class Client;
}

// The storage client: files of a storage pool on the storage server, over
// HTTP(S). One client per copy or read; not shared between threads.
//
// connect() takes the pool's url (as the backup server gives it, optionally
// followed by directories inside the pool) and the options, whose extra
// options go out as HTTP header fields with every request (the access key,
// "Content-Type", "X-Rollback-Vector"). Paths are relative to the url. A file
// is opened for reading or writing and streamed either way through a small
// pipe to a transfer thread: a file of any size never sits in memory.
class Client_IO_Ex : public Client_IO_Base
{
public:
  enum Open_Mode
  {
    MODE_READ = 1,
    MODE_WRITE = 2,
    // With MODE_WRITE: the data written is a backup image, which the server
    // applies to the file in place (a disk-sized file of raw data) instead of
    // storing it.
    MODE_MERGE_IMAGE = 256
  };

  // Told the bytes moved since its last call; false stops the transfer.
  typedef std::function<bool(uint64_t bytes)> Progress;

  Client_IO_Ex();
  ~Client_IO_Ex();
  Client_IO_Ex(const Client_IO_Ex &) = delete;
  Client_IO_Ex &operator=(const Client_IO_Ex &) = delete;

  // Checks the url's form and that the server answers with these options'
  // access key.
  bool connect(const std::string &url, const Options &options);
  void disconnect();
  bool is_connected() const { return connected_; }
  const Options &options() const { return options_; }

  // mode: MODE_READ, or MODE_WRITE plus MODE_MERGE_IMAGE for a merge image.
  // flags and permissions are kept for the host's other transports: 0.
  bool open(const std::string &path, int mode, int flags = 0, int permissions = 0);
  // Bytes read, 0 at the end of the file, negative on error.
  ssize_t read(void *buf, size_t size);
  // As read(), for a reader that only looks at the bytes: data points at
  // them where the client holds them, valid until the next read or close.
  ssize_t read_in_place(const void *&data, size_t size);
  // Bytes taken (all of them), negative on error.
  ssize_t write(const void *buf, size_t size);
  // Ends the open file; for a write, true once the server has stored all of
  // it. A write that is closed after a failure leaves nothing stored.
  bool close();
  bool is_open() const { return mode_ != 0; }

  bool truncate(const std::string &path, uint64_t size);
  // The file's size in bytes, -1 on failure.
  int64_t size(const std::string &path);
  // The file's size and the bytes it takes on the storage (fewer where the
  // storage saves room, as storage_size() counts them).
  bool stat(const std::string &path, uint64_t &size, uint64_t &storage_size);
  // Bytes the last file written or uploaded takes on the storage.
  uint64_t storage_size() const { return storage_size_; }
  bool remove(const std::string &path);

  // Uploads a local file; overwrite false refuses an existing remote file.
  // The remote name's suffix (compression_value_to_suffix) decides the
  // compression of the stored file. buffer_size: bytes read from the local
  // file at a time; block_size: its alignment.
  bool put_file(const std::string &local, const std::string &remote, bool overwrite, size_t buffer_size,
                size_t block_size, const Progress &progress);
  // Bytes of the local file of the last put_file.
  uint64_t original_size() const { return original_size_; }
  // Downloads a remote file, decompressing it by its suffix, into a local file
  // opened with open_flags (mode 0640).
  bool get_file(const std::string &remote, const std::string &local, int open_flags, size_t block_size,
                const Progress &progress);

  // The text of the last failure.
  const char *error() const { return error_.c_str(); }
  // The HTTP status of the answer to the last short request (open check,
  // stat, truncate, remove), 0 when none came: 404 tells a missing file.
  int status() const { return status_; }
  // Lets a writer working over this client report its failure here.
  void set_error(const std::string &text) { error_ = text; }

private:
  struct Transfer;

  bool fail(const std::string &text);
  std::string target(const std::string &path) const;
  bool request_json(const char *method, const std::string &path, const std::string &query, std::string &body,
                    int &status);
  bool check_open(const std::string &path, const char *mode, bool overwrite);
  bool start_write(const std::string &path, const std::string &query, const std::string &content_type);
  bool start_read(const std::string &path);
  bool finish_write();
  void stop_transfer();
  // A transfer thread's work over an Http_Stream, for plain HTTP origins:
  // an upload of the pipe's chunks, a download into the pipe.
  static void put_streamed(Transfer *t, const std::string &origin, const std::string &where,
                           const std::vector<std::pair<std::string, std::string>> &headers, int timeout_seconds);
  static void get_streamed(Transfer *t, const std::string &origin, const std::string &where,
                           const std::vector<std::pair<std::string, std::string>> &headers,
                           const std::string &vector_body, int timeout_seconds);

  bool connected_ = false;
  Options options_;
  std::string origin_;     // scheme://host:port
  std::string base_path_;  // the url's path, without a trailing '/'
  std::unique_ptr<httplib::Client> http_;
  std::unique_ptr<Transfer> transfer_;
  int mode_ = 0;
  std::string open_path_;
  uint64_t storage_size_ = 0;
  uint64_t original_size_ = 0;
  std::string error_;
  int status_ = 0;
};

#endif

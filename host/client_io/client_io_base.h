#ifndef CLIENT_IO_CLIENT_IO_BASE_H
#define CLIENT_IO_CLIENT_IO_BASE_H

#include "client_io/rate_limits.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

enum Compression_Method
{
  COMPR_NONE = 0,
  COMPR_AUTO = 1,
  COMPR_LZOP = 2,
  COMPR_ZSTD = 3,
  COMPR_MAX = 4
};

// The storage client's ciphers for data at rest.
enum Encryption_Algorithm
{
  ENCRYPT_NONE = 0,
  ENCRYPT_AES_128_CBC = 1,
  ENCRYPT_AES_256_CBC = 2,
  ENCRYPT_SM4_CBC = 3
};

// What the storage client's connections to a pool share: the write options
// of a job or servant.
class Client_IO_Base
{
public:
  enum Q4T_Access_Mode
  {
    Q4T_Access_Auto = 0,
    Q4T_Access_LAN_Base = 1,
    Q4T_Access_RPC = 2
  };

  // A value type: copies copy every member, containers deeply. The key and iv
  // are secrets of the pool: they are never logged.
  struct Options
  {
    bool overwrite = false;
    int socket_timeout_seconds = 60;
    size_t max_seconds_retry = 0;
    size_t resumption_buffer_size = 0;
    bool forward = false;
    Rate_Limits rate_limits;
    Compression_Method compression_method = COMPR_NONE;
    int compression_level = 0;
    Encryption_Algorithm encryption_algorithm = ENCRYPT_NONE;
    unsigned char key[64] = {};
    size_t key_len = 0;
    unsigned char iv[16] = {};
    size_t iv_len = 0;
    size_t dedup_chunk_size = 0;
    size_t dedup_max_memory_usage = 0;
    bool server_side_dedup = false;
    bool flush_after_write = false;
    std::string access_key;
    std::string secret_key;
    std::string preferred_source_address;
    Q4T_Access_Mode q4t_access_mode = Q4T_Access_Auto;
    std::map<uint32_t, std::string> node_addresses;
    // HTTP header fields sent with every request, by name.
    std::map<std::string, std::string> extra_options;
    std::vector<std::string> scan_initiators;

    // Stores value under name, replacing an earlier one.
    void set_extra_option(const std::string &name, const std::string &value) { extra_options[name] = value; }
  };
};

#endif

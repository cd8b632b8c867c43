/*
 * Carries a pool's settings from the server's JSON, read by load_pool_info, to the client options
 * set by set_options_by_pool; the initial values stand for keys the answer leaves out.
 */
#ifndef UTILS_POOL_POOL_INFO_H
#define UTILS_POOL_POOL_INFO_H

#include "client_io/client_io_base.h"

#include <cstdint>
#include <map>
#include <string>

// A storage pool as the backup server describes it.
struct Pool_Info
{
  typedef std::map<std::string, std::string> Ext_Attrs_T;
  typedef std::map<uint32_t, std::string> Node_Addrs_T;

  std::string uuid;
  std::string name;
  std::string host_uuid;
  std::string url;
  bool device_exists = true;
  bool multidevice = false;
  bool server_side_encryption = false;
  Encryption_Algorithm cipher = ENCRYPT_NONE;
  // Hex text, like iv; decoded only when the client itself encrypts.
  std::string key;
  std::string iv;
  std::string preferred_source_address;
  std::string tenant_access_key;
  Ext_Attrs_T ext_attrs;
  Node_Addrs_T node_addrs;
  std::string dedup_backend_type;
  Ext_Attrs_T default_s3;
  bool s3_enabled = false;
};

#endif

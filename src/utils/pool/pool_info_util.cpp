/*
 * Fetches a pool's description from the backup server and turns it into client I/O options.
 * get_pool_info requests the JSON and passes it to load_pool_info, which reads it leniently: a key
 * that is missing or of another type keeps its default, and only uuid and url are required.
 * set_options_by_pool is strict instead, since a wrong key or iv must not reach the encryption
 * settings. Both fill a local copy and assign it at the end, so a failure leaves the caller's
 * object as it was.
 */
#include "utils/pool/pool_info_util.h"

#include "client_io/compression.h"
#include "http/cgi_response.h"
#include "http/http_defs.h"
#include "http/http_request.h"
#include "http/json_restful_client.h"

#include <ace/Log_Msg.h>

#include <cstring>

namespace
{
  // Decodes two digits per byte, so "1f" becomes 1 * 16 + 15 = 31. A bad digit may leave out
  // partly written, but length is set only on success; empty text succeeds with length 0.
  bool from_hex(const std::string &text, unsigned char *out, size_t capacity, size_t &length)
  {
    if (text.size() % 2 != 0 || text.size() / 2 > capacity)
      return false;
    for (size_t i = 0; i < text.size(); i += 2)
    {
      int v[2];
      for (int j = 0; j < 2; ++j)
      {
        char const c = text[i + j];
        v[j] = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v[j] < 0)
          return false;
      }
      out[i / 2] = static_cast<unsigned char>(v[0] * 16 + v[1]);
    }
    length = text.size() / 2;
    return true;
  }

  // Key size in bytes; 0 marks a cipher for which the client cannot take a key.
  size_t key_length(Encryption_Algorithm cipher)
  {
    switch (cipher)
    {
    case ENCRYPT_AES_128_CBC:
    case ENCRYPT_SM4_CBC: return 16;
    case ENCRYPT_AES_256_CBC: return 32;
    default: return 0;
    }
  }

  void read_string(const json_spirit::Object &obj, const char *key, std::string &out)
  {
    auto it = obj.find(key);
    if (it != obj.end() && it->second.type() == json_spirit::str_type)
      out = it->second.get_str();
  }

  void read_bool(const json_spirit::Object &obj, const char *key, bool &out)
  {
    auto it = obj.find(key);
    if (it != obj.end() && it->second.type() == json_spirit::bool_type)
      out = it->second.get_bool();
  }

  // Members that are not strings are skipped one by one, without dropping the rest.
  void read_attrs(const json_spirit::Object &obj, const char *key, Pool_Info::Ext_Attrs_T &out)
  {
    auto it = obj.find(key);
    if (it == obj.end() || it->second.type() != json_spirit::obj_type)
      return;
    for (const auto &member : it->second.get_obj())
      if (member.second.type() == json_spirit::str_type)
        out[member.first] = member.second.get_str();
  }
}

bool load_pool_info(const json_spirit::Value &value, Pool_Info &info)
{
  if (value.type() != json_spirit::obj_type)
    return false;
  const json_spirit::Object &obj = value.get_obj();
  Pool_Info record;
  read_string(obj, "uuid", record.uuid);
  read_string(obj, "name", record.name);
  read_string(obj, "host_uuid", record.host_uuid);
  read_string(obj, "url", record.url);
  read_bool(obj, "device_exists", record.device_exists);
  read_bool(obj, "multidevice", record.multidevice);
  read_bool(obj, "server_side_encryption", record.server_side_encryption);
  auto cipher = obj.find("cipher");
  // The number is not checked against the enum here; when the client has to encrypt,
  // set_options_by_pool rejects an unknown one because key_length gives 0.
  if (cipher != obj.end() && cipher->second.type() == json_spirit::int_type)
    record.cipher = static_cast<Encryption_Algorithm>(cipher->second.get_int());
  read_string(obj, "key", record.key);
  read_string(obj, "iv", record.iv);
  read_string(obj, "preferred_source_address", record.preferred_source_address);
  read_string(obj, "tenant_access_key", record.tenant_access_key);
  read_attrs(obj, "ext_attrs", record.ext_attrs);
  auto nodes = obj.find("node_addrs");
  // JSON object keys are text, so node ids are parsed back as decimal: "7" becomes 7.
  if (nodes != obj.end() && nodes->second.type() == json_spirit::obj_type)
    for (const auto &node : nodes->second.get_obj())
      if (node.second.type() == json_spirit::str_type)
        record.node_addrs[static_cast<uint32_t>(std::strtoul(node.first.c_str(), nullptr, 10))] =
          node.second.get_str();
  read_string(obj, "dedup_backend_type", record.dedup_backend_type);
  read_attrs(obj, "default_s3", record.default_s3);
  read_bool(obj, "s3_enabled", record.s3_enabled);
  if (record.uuid.empty() || record.url.empty())
    return false;
  info = record;
  return true;
}

bool get_pool_info(JSON_RESTful_Client &client, const std::string &pool_uuid, const char *device_id, Pool_Info &info,
                   bool, const void *, int, int, bool, const void *, const void *, bool)
{
  // An empty uuid would address the pool collection instead of one pool.
  if (pool_uuid.empty())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("No pool uuid given.\n")));
    return false;
  }
  std::string const path = "/q4/r/v2/pools/" + pool_uuid;
  HTTP_Request request(HTTP_METHOD_GET, path.c_str());
  CGI_Response response;
  json_spirit::Value answer;
  if (!client.get(request, response, &answer))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read pool %C from the backup server, status %d.\n"), pool_uuid.c_str(),
               response.status()));
    return false;
  }
  if (!load_pool_info(answer, info))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Unrecognized pool info of %C.\n"), pool_uuid.c_str()));
    return false;
  }
  return true;
}

bool set_options_by_pool(Client_IO_Base::Options &options, const Pool_Info &info)
{
  Client_IO_Base::Options updated = options;
  // When the server encrypts, the client needs no key, and the encryption settings already in
  // options stay.
  if (!info.server_side_encryption && info.cipher != ENCRYPT_NONE)
  {
    size_t const wanted = key_length(info.cipher);
    // from_hex only guards the buffer's capacity, so the exact size is compared separately:
    // AES-256 needs 64 hex digits for 32 bytes, and 32 digits would decode but be refused. The iv
    // must fill its whole buffer.
    if (wanted == 0 || !from_hex(info.key, updated.key, sizeof updated.key, updated.key_len) ||
        updated.key_len != wanted || !from_hex(info.iv, updated.iv, sizeof updated.iv, updated.iv_len) ||
        updated.iv_len != sizeof updated.iv)
      return false;
    updated.encryption_algorithm = info.cipher;
  }
  if (!info.preferred_source_address.empty())
    updated.preferred_source_address = info.preferred_source_address;
  // Merged by node id: the pool's address replaces one already set for the same node, and other
  // nodes keep theirs.
  for (const auto &node : info.node_addrs)
    updated.node_addresses[node.first] = node.second;
  if (!info.tenant_access_key.empty())
    updated.set_extra_option(http_head_string(HTTP_HEAD_X_ACCESS_KEY, 0), info.tenant_access_key);
  auto compression = info.ext_attrs.find("compression");
  // The pool's compression is only a default; a method already chosen in options wins.
  if (compression != info.ext_attrs.end() && updated.compression_method == COMPR_NONE)
    updated.compression_method = compression_name_to_value(compression->second.c_str(), compression->second.size());
  options = updated;
  return true;
}

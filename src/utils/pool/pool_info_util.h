#ifndef UTILS_POOL_POOL_INFO_UTIL_H
#define UTILS_POOL_POOL_INFO_UTIL_H

// A pool's record from the backup server, and the pool's settings applied to
// the storage client's options.

#include "client_io/client_io_base.h"
#include "json_spirit/json_spirit_value.h"
#include "utils/pool/pool_info.h"

#include <string>

class JSON_RESTful_Client;

// Reads the record of pool_uuid ("/q4/r/v2/pools/<uuid>") through client, a
// REST client bound to the backup server with this host's access key. The
// arguments after info are kept for the host's other pool services (device
// selection, caching, retries) and passed as the callers give them. False,
// with a log line, when the request fails or the answer lacks a url.
bool get_pool_info(JSON_RESTful_Client &client, const std::string &pool_uuid, const char *device_id,
                   Pool_Info &info, bool refresh = true, const void *reserved1 = nullptr, int reserved2 = 0,
                   int max_seconds_retry = -1, bool with_url = true, const void *reserved3 = nullptr,
                   const void *reserved4 = nullptr, bool reserved5 = false);

// A record's JSON form: "uuid", "name", "host_uuid", "url", "device_exists",
// "multidevice", "server_side_encryption", "cipher", "key", "iv" (hex),
// "preferred_source_address", "tenant_access_key", "ext_attrs",
// "node_addrs", "dedup_backend_type", "default_s3", "s3_enabled"; each
// optional except "uuid" and "url". False for a value of another form.
bool load_pool_info(const json_spirit::Value &value, Pool_Info &info);

// The pool's settings in the options: its preferred source address and node
// addresses, its tenant's access key (when it has one), its compression
// ("compression" of ext_attrs, when the options have none yet) and, for
// client-side encryption, cipher, key and iv. False (options unchanged) when
// the encryption settings are unusable: an unknown cipher, or a key or iv of
// the wrong length.
bool set_options_by_pool(Client_IO_Base::Options &options, const Pool_Info &info);

#endif

// A pool's record from the backup server and its settings in the storage
// client's options.

#include "client_io/client_io_ex.h"
#include "client_io/compression.h"
#include "http/http_defs.h"
#include "http/http_session.h"
#include "http/json_restful_client.h"
#include "support/backup_server_process.h"
#include "utils/pool/pool_info_util.h"

#include <gtest/gtest.h>

// Creates a pool over the server's REST interface, reads its record back with get_pool_info, then
// connects a storage client to the URL found there, so the record is proved by use as well as by
// comparison.
TEST(Pool_Info, the_record_from_the_server_names_a_url_the_client_connects_to)
{
  Backup_Server_Process server(false);
  ASSERT_TRUE(server.start()) << server.last_error();
  json_spirit::Object pool;
  pool["uuid"] = json_spirit::Value("pool-b");
  json_spirit::Value const body(pool);
  ASSERT_EQ(201, server.request("POST", "/q4/r/v2/pools", &body, nullptr));

  HTTP_Session_var session = HTTP_Session_Factory::create("127.0.0.1", static_cast<uint16_t>(server.port()), false,
                                                          nullptr, 1, nullptr, false, 10, 30, 30, 0);
  ASSERT_TRUE(session);
  JSON_RESTful_Client client(false);
  client.streaming(false);
  client.reset(session);
  client.set_header(HTTP_HEAD_X_ACCESS_KEY, server.access_key().c_str());
  Pool_Info info;
  ASSERT_TRUE(get_pool_info(client, "pool-b", nullptr, info, true, nullptr, 0, -1, true, nullptr, nullptr, false));
  EXPECT_EQ("pool-b", info.uuid);
  EXPECT_EQ(server.url() + "/q4/storage/pool-b", info.url);
  // A uuid the server has no pool for must make the call return false.
  EXPECT_FALSE(get_pool_info(client, "pool-none", nullptr, info));

  Client_IO_Base::Options options;
  ASSERT_TRUE(set_options_by_pool(options, info));
  // The access key is added by hand because this test puts none in info; the next test shows a
  // tenant_access_key arriving under this same option name.
  options.set_extra_option("X-Access-Key", server.access_key());
  Client_IO_Ex io;
  EXPECT_TRUE(io.connect(info.url + "/resource-1", options)) << io.error();
}

TEST(Pool_Info, pool_settings_go_into_the_options)
{
  Pool_Info info;
  info.preferred_source_address = "10.0.0.7";
  // The number 2 is a key, and the address must turn up under the same key in node_addresses.
  info.node_addrs[2] = "10.0.0.9";
  info.tenant_access_key = "tenant-key";
  info.ext_attrs["compression"] = "zstd";
  Client_IO_Base::Options options;
  ASSERT_TRUE(set_options_by_pool(options, info));
  EXPECT_EQ("10.0.0.7", options.preferred_source_address);
  EXPECT_EQ("10.0.0.9", options.node_addresses[2]);
  EXPECT_EQ("tenant-key", options.extra_options["X-Access-Key"]);
  EXPECT_EQ(COMPR_ZSTD, options.compression_method);

  // A job's own compression stays.
  Client_IO_Base::Options lz4;
  // info still asks for zstd, so keeping COMPR_LZOP shows that a method already set in the options
  // wins over the pool's.
  lz4.compression_method = COMPR_LZOP;
  ASSERT_TRUE(set_options_by_pool(lz4, info));
  EXPECT_EQ(COMPR_LZOP, lz4.compression_method);
}

TEST(Pool_Info, unusable_encryption_settings_are_refused_and_enciphered_pools_never_get_plain_data)
{
  Pool_Info info;
  info.cipher = ENCRYPT_AES_256_CBC;
  // Eight hex digits give 4 bytes, where AES-256 needs 32.
  info.key = "00112233";  // too short for AES-256
  info.iv = "000102030405060708090a0b0c0d0e0f";
  Client_IO_Base::Options options;
  EXPECT_FALSE(set_options_by_pool(options, info));
  EXPECT_EQ(ENCRYPT_NONE, options.encryption_algorithm);

  // 64 hex digits decode to 32 bytes, which is the key_len expected below.
  info.key = std::string(64, 'a');
  ASSERT_TRUE(set_options_by_pool(options, info));
  EXPECT_EQ(ENCRYPT_AES_256_CBC, options.encryption_algorithm);
  EXPECT_EQ(32u, options.key_len);
  Client_IO_Ex io;
  EXPECT_FALSE(io.connect("http://127.0.0.1:1/q4/storage/p", options));
  // A failed connect alone would prove little, since a closed port fails too; the error text shows
  // that encryption was the reason.
  EXPECT_NE(std::string::npos, std::string(io.error()).find("encryption")) << io.error();

  // Encryption done by the server leaves the client's data as it is.
  info.server_side_encryption = true;
  // Fresh options are needed here, as the earlier ones already carry the AES setting.
  Client_IO_Base::Options server_side;
  ASSERT_TRUE(set_options_by_pool(server_side, info));
  EXPECT_EQ(ENCRYPT_NONE, server_side.encryption_algorithm);
}

// Names match whatever their case, and "lzop" and "lz4" share one value and suffix; an unknown
// name such as "gzip" counts as no compression.
TEST(Compression, names_values_and_suffixes)
{
  struct Case
  {
    const char *name;
    Compression_Method value;
    const char *suffix;
  } const cases[] = {{"none", COMPR_NONE, ""}, {"", COMPR_NONE, ""},      {"auto", COMPR_AUTO, ".lz4"},
                     {"LZOP", COMPR_LZOP, ".lz4"}, {"lz4", COMPR_LZOP, ".lz4"}, {"zstd", COMPR_ZSTD, ".zst"},
                     {"gzip", COMPR_NONE, ""}};
  for (const Case &c : cases)
  {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value, compression_name_to_value(c.name, strlen(c.name)));
    EXPECT_STREQ(c.suffix, compression_value_to_suffix(c.value));
  }
  EXPECT_EQ(COMPR_NONE, compression_name_to_value(nullptr, 0));
  // COMPR_MAX stands for no method, so it gets the empty suffix.
  EXPECT_STREQ("", compression_value_to_suffix(COMPR_MAX));
  EXPECT_EQ(COMPR_ZSTD, compression_of_path("vm/1_0_full_x.zst"));
  // A path that is nothing but the suffix has no file name before it and counts as uncompressed.
  EXPECT_EQ(COMPR_NONE, compression_of_path(".zst"));
}

/*
 * Checks how settings reach plain option and record objects: JSON into Backupd_Info, host keys and
 * job definitions into Client_IO_Base::Options, and the defaults of pool and NFS records. The
 * tests call the setters directly and compare fields, with no server started. The host key test
 * also writes to the Host_Manager singleton, whose values outlive that test within the process.
 */
#include "client_io/image_block_writer.h"
#include "client_io/util.h"
#include "json_spirit/json_spirit_reader.h"
#include "support/log_capture.h"
#include "utils/agent/backupd_info.h"
#include "utils/pool/nfs_operator.h"
#include "utils/pool/pool_info.h"

#include <gtest/gtest.h>

#include <string>

using json_spirit::Object;
using json_spirit::Value;

namespace
{
  // A parse failure is recorded without stopping here, and get_obj() then throws if the value is
  // not an object, so callers pass the text of a JSON object. The result is a copy that outlives
  // the local value.
  Object parse_object(const std::string &text)
  {
    Value value;
    EXPECT_TRUE(json_spirit::read(text, value)) << text;
    return value.get_obj();
  }

  // What set_options_by_job_def reads of a job definition.
  struct Definition
  {
    size_t max_seconds_retry() const { return 600; }
    size_t resumption_buffer_size() const { return 1 << 20; }
    // Returned by reference to a public member, so a test can fill the limits beforehand and see
    // afterwards whether the call changed them.
    const Rate_Limits &rate_limits() const { return limits; }
    bool server_side_dedup() const { return true; }
    Rate_Limits limits;
  };
}

TEST(Backupd_Info, defaults_and_keys)
{
  Backupd_Info info;
  info.load(Object());
  EXPECT_EQ(info.host, "");
  EXPECT_EQ(info.port, 50305);
  EXPECT_FALSE(info.ssl);
  info.load(parse_object(R"({"backupd_host":"10.1.1.1","backupd_port":8443,"backupd_ssl":true,)"
                         R"("access_key":"k","host_uuid":"agent-1"})"));
  EXPECT_EQ(info.host, "10.1.1.1");
  EXPECT_EQ(info.port, 8443);
  EXPECT_TRUE(info.ssl);
  EXPECT_EQ(info.access_key, "k");
  EXPECT_EQ(info.channel_id, "agent-1");
  Backupd_Info copy(info);
  EXPECT_EQ(copy.channel_id, "agent-1");
  EXPECT_EQ(copy.port, 8443);
}

// A port that does not fit 16 bits is not cut to another port.
TEST(Backupd_Info, port_out_of_range_or_mistyped_keeps_the_value)
{
  // Cut to 16 bits, 65537 would become 1 and -1 would become 65535. The last text has no port at
  // all: it checks that a host and an ssl flag of the wrong type are ignored too, which is why
  // host is preset to something other than its default.
  for (const char *text : {R"({"backupd_port":65537})", R"({"backupd_port":-1})", R"({"backupd_port":"80"})",
                           R"({"backupd_host":5,"backupd_ssl":"yes"})"})
  {
    Log_Capture log;
    Backupd_Info info;
    info.host = "h";
    info.load(parse_object(text));
    EXPECT_EQ(info.port, 50305) << text;
    EXPECT_EQ(info.host, "h") << text;
    EXPECT_FALSE(info.ssl) << text;
  }
}

TEST(Client_IO_Options, headers_and_host_keys)
{
  Client_IO_Base::Options opts;
  set_http_head_to_options(opts, 9999, "x");
  set_http_head_to_options(opts, -1, "x");
  EXPECT_TRUE(opts.extra_options.empty());
  set_access_key_to_options(opts, "key-1");
  EXPECT_EQ(opts.extra_options.at("X-Access-Key"), "key-1");

  // The last argument selects the key: false gives the agent's, true the node's. Each call
  // replaces the same header, key-1 included, so one entry remains at the end.
  Host_Manager::instance()->set("host-uuid", "agent-key", "node-key", false);
  set_options_by_host(opts);
  EXPECT_EQ(opts.extra_options.at("X-Access-Key"), "agent-key");
  Host_Manager::instance()->set("host-uuid", "agent-key", "node-key", true);
  set_options_by_host(opts);
  EXPECT_EQ(opts.extra_options.at("X-Access-Key"), "node-key");
  EXPECT_EQ(opts.extra_options.size(), 1u);

  set_q4t_access_mode(opts);
  EXPECT_EQ(opts.q4t_access_mode, Client_IO_Base::Q4T_Access_RPC);
}

TEST(Client_IO_Options, job_definition_limits_start_again_each_call)
{
  Definition def;
  def.limits.dest_rate_limits.push_back(Rate_Control_Entry{0, 0, 1000});
  def.limits.dest_rate_limits.push_back(Rate_Control_Entry{60, 120, 0});  // unlimited stays so
  def.limits.src_rate_limits.push_back(Rate_Control_Entry{0, 0, 3});
  Client_IO_Base::Options opts;
  set_options_by_job_def(opts, def, 4);
  // The second call must give the same result as the first. Appending would leave four destination
  // entries, and dividing the stored rates again would turn 250 into 62. With a divisor of 4, 1000
  // becomes 250, while 3 / 4 rounds to 0 and is raised to 1, because 0 means no limit.
  set_options_by_job_def(opts, def, 4);
  EXPECT_EQ(opts.max_seconds_retry, 600u);
  EXPECT_EQ(opts.resumption_buffer_size, 1u << 20);
  EXPECT_TRUE(opts.server_side_dedup);
  ASSERT_EQ(opts.rate_limits.dest_rate_limits.size(), 2u);
  EXPECT_EQ(opts.rate_limits.dest_rate_limits[0].rate, 250u);
  EXPECT_EQ(opts.rate_limits.dest_rate_limits[1].rate, 0u);
  EXPECT_EQ(opts.rate_limits.src_rate_limits[0].rate, 1u);  // never down to unlimited
  EXPECT_EQ(def.limits.dest_rate_limits[0].rate, 1000u);

  // The options are a value: a copy owns its own containers.
  Client_IO_Base::Options copy = opts;
  copy.rate_limits.dest_rate_limits.clear();
  copy.extra_options["a"] = "b";
  EXPECT_EQ(opts.rate_limits.dest_rate_limits.size(), 2u);
  EXPECT_TRUE(opts.extra_options.empty());
}

TEST(Image_Block_Writer, blocks_are_appended_as_given)
{
  Image_Block_Writer writer;
  writer.add_blocks({});
  EXPECT_TRUE(writer.blocks().empty());
  writer.add_block(4096, 512);
  // These two overlap and lie below the block already added; three entries in call order show that
  // nothing is sorted or merged.
  writer.add_blocks({Block(0, 1024), Block(512, 1024)});
  ASSERT_EQ(writer.blocks().size(), 3u);
  EXPECT_EQ(writer.blocks()[0].offset, 4096u);
  EXPECT_EQ(writer.blocks()[1].offset, 0u);
  EXPECT_EQ(writer.blocks()[2].offset, 512u);
}

TEST(Pool_Records, defaults)
{
  NFS_Operator::Record record;
  EXPECT_EQ(record.type, NFS_Operator::TYPE_PATH);
  EXPECT_EQ(record.fsal, "VFS");
  EXPECT_EQ(record.squash, "no_root_squash");
  EXPECT_TRUE(record.nfsv3);
  EXPECT_FALSE(record.readonly);
  NFS_Operator op;
  EXPECT_FALSE(op.connected());
  {
    Log_Capture log;
    EXPECT_FALSE(op.reset("not a url", "k"));
  }
  // The test starts nothing on this port, so connected() is expected to be true once a well-formed
  // URL is accepted, without a server having answered.
  EXPECT_TRUE(op.reset("http://127.0.0.1:1", "k"));
  EXPECT_TRUE(op.connected());

  Pool_Info pool;
  EXPECT_TRUE(pool.device_exists);
  EXPECT_FALSE(pool.multidevice);
  EXPECT_EQ(pool.cipher, ENCRYPT_NONE);
  EXPECT_FALSE(pool.s3_enabled);
}

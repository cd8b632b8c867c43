/*
 * Checks how the VMware records turn into JSON and back. Each record type supplies a filled
 * sample, its exact expected text and a comparison; make_case wraps these in functions of one
 * common type, so the same parameterized tests run over all of them. Those tests cover writing,
 * reading back, missing and unknown keys, and malformed input, where a failed load must leave the
 * record unchanged. The remaining tests hold rules of single records, such as the port range and
 * the masked password.
 */
#include "vmware/common/defs.h"

#include "json_spirit/json_dump.h"
#include "json_spirit/json_spirit_reader.h"
#include "json_spirit/json_spirit_writer.h"
#include "support/json_text.h"
#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using json_spirit::Object;
using json_spirit::Value;
using json_spirit::Value_type;

namespace
{
  // Gives the text as written for peers, in which the password is readable, unlike the form meant
  // for logs.
  std::string text_of(const Object &obj) { return json_spirit::write_string(Value(obj)); }

  // The quote inside the password forces escaping on the way out and unescaping on the way in.
  VMware_Login sample_login() { return VMware_Login("vc.example", 8443, "administrator", "pa\"ss", true, 30); }

  VM_Disk_Info sample_disk()
  {
    VM_Disk_Info d;
    d.disk_key = 2001;
    d.disk_ctrl_key = 1000;
    d.disk_unit_number = 3;
    d.disk_delta_flag = DISK_EAGER_ZEROED_THICK;
    // This is 18446744073709551360, beyond the signed 64-bit range, so the size has to be written
    // and read as unsigned.
    d.disk_size = 0xFFFFFFFFFFFFFF00ull;
    // 5 << 32 is 21474836480, which a 32-bit field or conversion would cut to 0.
    d.disk_set_size = 5ull << 32;
    d.change_id = "52 1a/4";
    d.disk_name = "[ds1] vm/vm_1.vmdk";
    d.disk_uuid = "6000C29a";
    d.mode = DISK_MODE_INDEP_PERSIS;
    d.rdm = RDM_VIRTUAL;
    d.lun_uuid = "0200000000";
    d.datastore_moid = "datastore-12";
    d.disk_storage_size = 123456789;
    d.base_disk_name = "[ds1] vm/vm.vmdk";
    d.vmdk_tools_install_type = "4";
    d.vmdk_tools_version = "12352";
    return d;
  }

  VM_Network sample_network()
  {
    VM_Network n;
    n.type = VM_NIC_VMXNET3;
    n.backing_type = VM_NIC_BACKING_SWITCH;
    n.mac_type = "assigned";
    n.mac = "00:50:56:aa:bb:cc";
    n.key = 4000;
    n.ctrl_key = 100;
    n.slot_num = 192;
    n.unit_num = 7;
    n.name = "VM Network";
    n.switch_uuid = "50 2b";
    n.port_group_key = "dvportgroup-1";
    n.port_key = "12";
    return n;
  }

  VM_CDROM sample_cdrom()
  {
    VM_CDROM c;
    c.type = VM_CDROM_ISO;
    // A zero is a real value: the expected text still contains "unit_num":0.
    c.unit_num = 0;
    c.ctrl_key = 200;
    c.iso_file = "[iso] linux.iso";
    c.iso_ds_moid = "datastore-3";
    return c;
  }

  VM_Controller sample_controller()
  {
    VM_Controller c;
    c.key = 1000;
    c.bus_num = 1;
    c.type = VM_CTRL_P_SCSI;
    return c;
  }

  Host_Hardware sample_host()
  {
    Host_Hardware h;
    h.memory_size = 68719476736ull;
    h.hz_per_core = 2400000000ull;
    h.cpu_cores = 16;
    h.cpu_packages = 2;
    h.cpu_threads = 32;
    // A negative number shows that this field is signed, unlike the capacities of the cluster
    // below.
    h.cpu_usage = -1;
    h.memory_usage = 2048;
    return h;
  }

  Cluster_Hardware sample_cluster()
  {
    Cluster_Hardware c;
    // Above 2147483647, so it would come out negative if handled as a signed 32-bit number.
    c.cpu_capacity_mhz = 4000000000u;
    c.cpu_used_mhz = 1200;
    c.mem_capacity_mb = 262144;
    c.mem_used_mb = 1024;
    return c;
  }

  // One record's JSON form as the tests see it: its exact text, and whether a
  // record read back from that text equals the sample.
  struct Record_Case
  {
    const char *name;
    // std::function hides the record type, which lets cases for different records share one list
    // and one test class.
    std::function<Object()> dump;
    std::function<bool(const Value &)> load_round_trip;  // loads into a default record, compares
    std::function<bool(const Value &)> load_into_sample; // loads into a sample, true when unchanged
    std::string text;
  };

  // The lambdas capture the sample by value because they run long after this call has returned.
  // same is a plain function pointer, so it can be copied along with them.
  template <class R>
  Record_Case make_case(const char *name, R sample, bool (*same)(const R &, const R &), std::string text)
  {
    Record_Case c;
    c.name = name;
    c.dump = [sample] { return sample.dump(); };
    // Starts from a default record, so a key that load skipped keeps its default and the
    // comparison fails wherever the sample differs from it.
    c.load_round_trip = [sample, same](const Value &v) {
      R r;
      return r.load(v) && same(r, sample);
    };
    // Loads into a copy, so the sample stays intact for the next call. The result is that of load
    // itself; a changed record is reported by the expectation inside, whether or not the load
    // succeeded.
    c.load_into_sample = [sample, same](const Value &v) {
      R r = sample;
      bool const loaded = r.load(v);
      EXPECT_TRUE(same(r, sample)) << "a failed load changed the record";
      return loaded;
    };
    c.text = std::move(text);
    return c;
  }

  // retry_timeout is left out because it has no JSON key: the sample holds 30, while a record read
  // into a default one keeps 6.
  bool same_login(const VMware_Login &a, const VMware_Login &b)
  {
    return a.host == b.host && a.port == b.port && a.username == b.username && a.password == b.password &&
           a.ssl == b.ssl;
  }
  // Comparing the dumped texts covers each field that has a key. Fields without one, such as
  // remote_path, are not compared here.
  bool same_disk(const VM_Disk_Info &a, const VM_Disk_Info &b)
  {
    return text_of(a.dump()) == text_of(b.dump());
  }
  bool same_network(const VM_Network &a, const VM_Network &b) { return text_of(a.dump()) == text_of(b.dump()); }
  bool same_cdrom(const VM_CDROM &a, const VM_CDROM &b) { return text_of(a.dump()) == text_of(b.dump()); }
  bool same_controller(const VM_Controller &a, const VM_Controller &b)
  {
    return a.key == b.key && a.bus_num == b.bus_num && a.type == b.type;
  }
  bool same_host(const Host_Hardware &a, const Host_Hardware &b) { return text_of(a.dump()) == text_of(b.dump()); }
  bool same_cluster(const Cluster_Hardware &a, const Cluster_Hardware &b)
  {
    return text_of(a.dump()) == text_of(b.dump());
  }

  // The expected texts are written out by hand and not built from dump, so a renamed key or a
  // changed number fails. Keys stand in byte order without spaces. Adjacent raw strings join into
  // one text, so each piece must carry its own commas. Enumerations appear as numbers, for
  // instance mode 2 for the independent persistent mode.
  std::vector<Record_Case> all_cases()
  {
    return {
      make_case("VMware_Login", sample_login(), same_login,
                R"({"host":"vc.example","password":"pa\"ss","port":8443,"ssl":true,"username":"administrator"})"),
      make_case("VM_Disk_Info", sample_disk(), same_disk,
                R"({"base_disk_name":"[ds1] vm/vm.vmdk","change_id":"52 1a/4","datastore_moid":"datastore-12",)"
                R"("disk_ctrl_key":1000,"disk_delta_flag":3,"disk_key":2001,"disk_name":"[ds1] vm/vm_1.vmdk",)"
                R"("disk_set_size":21474836480,"disk_size":18446744073709551360,"disk_storage_size":123456789,)"
                R"("disk_unit_number":3,"disk_uuid":"6000C29a","lun_uuid":"0200000000","mode":2,"rdm":2,)"
                R"("vmdk_tools_install_type":"4","vmdk_tools_version":"12352"})"),
      make_case("VM_Network", sample_network(), same_network,
                R"({"backing_type":2,"ctrl_key":100,"key":4000,"mac":"00:50:56:aa:bb:cc","mac_type":"assigned",)"
                R"("name":"VM Network","port_group_key":"dvportgroup-1","port_key":"12","slot_num":192,)"
                R"("switch_uuid":"50 2b","type":6,"unit_num":7})"),
      make_case("VM_CDROM", sample_cdrom(), same_cdrom,
                R"({"ctrl_key":200,"iso_ds_moid":"datastore-3","iso_file":"[iso] linux.iso","type":1,"unit_num":0})"),
      make_case("VM_Controller", sample_controller(), same_controller, R"({"bus_num":1,"key":1000,"type":5})"),
      make_case("Host_Hardware", sample_host(), same_host,
                R"({"cpu_cores":16,"cpu_packages":2,"cpu_threads":32,"cpu_usage":-1,"hz_per_core":2400000000,)"
                R"("memory_size":68719476736,"memory_usage":2048})"),
      make_case("Cluster_Hardware", sample_cluster(), same_cluster,
                R"({"cpu_capacity_mhz":4000000000,"cpu_used_mhz":1200,"mem_capacity_mb":262144,"mem_used_mb":1024})"),
    };
  }
}

class Record_JSON : public ::testing::TestWithParam<Record_Case>
{
};

TEST_P(Record_JSON, dump_writes_every_key_with_its_kind)
{
  // The whole text is compared, so an extra key fails as well as a missing one.
  EXPECT_EQ(text_of(GetParam().dump()), GetParam().text);
}

TEST_P(Record_JSON, load_reads_back_what_dump_wrote)
{
  // The value in memory marks the password as a secure string, a mark the written text does not
  // carry. load has to accept both forms, which is why the test goes both ways.
  Value const dumped(GetParam().dump());
  EXPECT_TRUE(GetParam().load_round_trip(dumped));
  // Also through text, as the peers exchange it.
  EXPECT_TRUE(GetParam().load_round_trip(json(GetParam().text)));
}

TEST_P(Record_JSON, empty_object_loads_and_changes_nothing)
{
  EXPECT_TRUE(GetParam().load_into_sample(json("{}")));
  // A key holding null counts as missing, as in records written before a
  // field existed.
  Object nulls = GetParam().dump();
  // The keys stay and just their values become null, so this takes another path through load than
  // the empty object does.
  for (auto &member : nulls)
    member.second = Value();
  EXPECT_TRUE(GetParam().load_into_sample(Value(nulls)));
}

TEST_P(Record_JSON, unknown_keys_are_ignored)
{
  // The unknown key holds an array, a kind that none of these records uses, and must still be
  // passed over without an error.
  EXPECT_TRUE(GetParam().load_into_sample(json(R"({"no_such_key": [1, 2]})")));
}

// Every malformed form fails with the record's message and leaves the record
// exactly as it was, even when valid keys come before the bad one.
TEST_P(Record_JSON, malformed_forms_fail_and_change_nothing)
{
  std::string const message = std::string("Failed to load ") + GetParam().name + " from JSON: ";
  // These five are valid JSON but not objects, so they must fail before any key is looked at. Null
  // is refused here, although a null under a key counts as missing.
  std::vector<std::string> bad = {"[]", "\"text\"", "42", "true", "null"};
  // For each key in turn: the wrong kind, a real for an integer, and an
  // integer beyond the field's range.
  Object const good = GetParam().dump();
  // The dumped sample tells the kind of each key, so a key added to a record is covered here
  // without a change to the test.
  for (const auto &member : good)
  {
    // A fresh copy for each key leaves just one bad value in each text, so no failure can be
    // credited to another key.
    Object mangled = good;
    Value_type const kind = member.second.type();
    if (kind == json_spirit::int_type)
    {
      // Digits inside a string are still a string and must not be converted.
      mangled[member.first] = Value("12");
      bad.push_back(text_of(mangled));
      mangled[member.first] = Value(1.5);
      bad.push_back(text_of(mangled));
      // The lowest signed 64-bit number lies below what the integer fields of these records
      // accept. It is written as a subtraction because its positive counterpart does not fit a
      // long long.
      mangled[member.first] = Value(static_cast<long long>(-9223372036854775807LL - 1));
      bad.push_back(text_of(mangled));
    }
    else if (kind == json_spirit::bool_type)
    {
      // 1 must not pass for true.
      mangled[member.first] = Value(1);
      bad.push_back(text_of(mangled));
    }
    else
    {
      // The remaining kinds are texts, the password included. Neither an array nor a number may be
      // accepted in their place.
      mangled[member.first] = Value(json_spirit::Array());
      bad.push_back(text_of(mangled));
      mangled[member.first] = Value(7);
      bad.push_back(text_of(mangled));
    }
  }
  for (const std::string &text : bad)
  {
    // A new capture for each text, so that a message logged for an earlier one cannot satisfy the
    // check.
    Log_Capture log;
    EXPECT_FALSE(GetParam().load_into_sample(json(text))) << text;
    EXPECT_TRUE(log.contains(LM_ERROR, message)) << text << "\n" << log.dump();
  }
}

// The record's name becomes the end of the test's name, so it has to be unique and limited to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Records, Record_JSON, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Record_Case> &info) { return std::string(info.param.name); });

TEST(VMware_Login_JSON, port_alone_changes_only_the_port)
{
  VMware_Login login = sample_login();
  // load works as an update: keys that are absent leave their fields as they were, so a peer can
  // send just what changes.
  ASSERT_TRUE(login.load(json(R"({"port": 443})")));
  EXPECT_EQ(login.port, 443);
  EXPECT_EQ(login.host, "vc.example");
  EXPECT_EQ(login.username, "administrator");
  EXPECT_EQ(login.password, "pa\"ss");
  EXPECT_TRUE(login.ssl);
  EXPECT_EQ(login.retry_timeout, 30u);
}

TEST(VMware_Login_JSON, port_out_of_range_is_refused_not_cut)
{
  // Cut to 16 bits, 70000 would become 4464, 65536 would become 0 and -1 would become 65535, each
  // a plausible but wrong port. They have to be refused instead.
  for (const char *text : {R"({"port": 70000})", R"({"port": 65536})", R"({"port": -1})"})
  {
    Log_Capture log;
    VMware_Login login = sample_login();
    EXPECT_FALSE(login.load(json(text))) << text;
    EXPECT_EQ(login.port, 8443);
    EXPECT_TRUE(log.contains("\"port\" holds")) << log.dump();
  }
  // The highest port is still accepted, which fixes the limit exactly between 65535 and 65536.
  VMware_Login login;
  EXPECT_TRUE(login.load(json(R"({"port": 65535})")));
  EXPECT_EQ(login.port, 65535);
}

TEST(VMware_Login_JSON, password_is_masked_in_logs_and_readable_by_peers)
{
  Object const dumped = sample_login().dump();
  // The mark on the value is what lets one writer mask the password while the other writes it out.
  EXPECT_EQ(dumped.at("password").type(), json_spirit::secure_str_type);
  // Both the escaped and the plain spelling are searched for, since either would reveal the
  // password in a log.
  EXPECT_EQ(std::string(JSON_Dump(dumped).c_str()).find("pa\\\"ss"), std::string::npos);
  EXPECT_EQ(std::string(JSON_Dump(dumped).c_str()).find("pa\"ss"), std::string::npos);
  // A peer reading the written text gets the password.
  VMware_Login read_back;
  ASSERT_TRUE(read_back.load(json(json_spirit::write_string(Value(dumped)))));
  EXPECT_EQ(read_back.password, "pa\"ss");
  // retry_timeout never travels.
  EXPECT_EQ(dumped.count("retry_timeout"), 0u);
}

TEST(VM_Disk_Info_JSON, keys_without_a_json_form_are_untouched)
{
  VM_Disk_Info disk;
  // These three fields are filled first because load must neither clear nor resize what it has no
  // key for.
  disk.remote_path = "/pool/disk.img";
  disk.cbt_info.push_back(Block(512, 4096));
  disk.partitions.resize(2);
  ASSERT_TRUE(disk.load(Value(sample_disk().dump())));
  EXPECT_EQ(disk.remote_path, "/pool/disk.img");
  ASSERT_EQ(disk.cbt_info.size(), 1u);
  EXPECT_EQ(disk.cbt_info[0].offset, 512u);
  EXPECT_EQ(disk.partitions.size(), 2u);
  // Matches the 17 keys in the expected text of all_cases. A field that gains a JSON key needs
  // both places updated.
  EXPECT_EQ(sample_disk().dump().size(), 17u);
}

TEST(VM_Disk_Info_JSON, unnamed_mode_is_kept_as_its_number)
{
  VM_Disk_Info disk;
  // 7 is one past the last named mode, 6. load accepts it and dump writes it back, so a mode
  // unknown here is not lost in passing through; code that switches on mode must expect such
  // values.
  ASSERT_TRUE(disk.load(json(R"({"mode": 7})")));
  EXPECT_EQ(static_cast<int>(disk.mode), 7);
  EXPECT_EQ(disk.dump().at("mode").get_int(), 7);
}

TEST(VM_Disk_Info_JSON, delta_flag_is_eight_bits)
{
  VM_Disk_Info disk;
  // 255 is the highest value that fits. 256 cut to eight bits would become 0, so it has to fail,
  // and the 255 from the first load must remain.
  EXPECT_TRUE(disk.load(json(R"({"disk_delta_flag": 255})")));
  EXPECT_EQ(disk.disk_delta_flag, 255);
  EXPECT_FALSE(disk.load(json(R"({"disk_delta_flag": 256})")));
  EXPECT_EQ(disk.disk_delta_flag, 255);
}

TEST(VM_Controller_JSON, text_lists_keys_in_byte_order)
{
  // The sample sets key before bus_num, yet bus_num comes first: the order follows the key names,
  // not the order of assignment.
  EXPECT_EQ(text_of(sample_controller().dump()), R"({"bus_num":1,"key":1000,"type":5})");
}

TEST(Cluster_Hardware_JSON, unsigned_fields_refuse_negative_numbers)
{
  Cluster_Hardware c = sample_cluster();
  // Stored unchecked in an unsigned field, -5 would turn into a huge amount of used memory. The
  // load fails instead and 1024 stays.
  EXPECT_FALSE(c.load(json(R"({"mem_used_mb": -5})")));
  EXPECT_EQ(c.mem_used_mb, 1024u);
}

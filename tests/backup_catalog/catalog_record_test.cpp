// The catalogue record's machine values, hardware lists and tags, read
// from the simulator (vCenter and a stand-alone ESXi host).

#include "vmware/servant/vm_catalog_record.h"

#include "support/log_capture.h"
#include "support/vcsim_extension_controls.h"
#include "support/vcsim_login.h"

#include "runtime/uuid_string.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
  // Returns null when the listing is empty or failed, so a caller must assert on that before it
  // reads a member. EXPECT is used because gtest's ASSERT macros cannot appear in a function that
  // returns a value.
  json_spirit::Value first_vm(WebService_Util &ws)
  {
    json_spirit::Array vms;
    EXPECT_TRUE(ws.get_vms("", "", vms, nullptr));
    return vms.empty() ? json_spirit::Value() : vms[0];
  }

  // A missing key makes at() throw, which gtest reports as a failure of the running test.
  std::string member(const json_spirit::Value &object, const char *key)
  {
    return object.get_obj().at(key).get_str();
  }
}

TEST(Catalog_Record_Vcenter, holds_the_machine_its_hardware_and_its_tags)
{
  Vcsim_Process &sim = Vcsim_Process::shared_vcenter();
  ASSERT_TRUE(sim.running()) << sim.last_error();
  std::unique_ptr<WebService_Util> ws = vcsim_test::login(sim);
  json_spirit::Value const vm = first_vm(*ws);
  ASSERT_FALSE(vm.is_null());
  std::string const moid = member(vm, "moid");
  std::string const instance_uuid = member(vm, "instance_uuid");

  // The tag has to be attached before read_tags runs below, or the record would have nothing to
  // pick up.
  Tagging_Fixture_Writer writer(sim);
  ASSERT_TRUE(writer.ok());
  std::string const category = writer.create_category("Catalog", "tags kept with a backup");
  std::string const tag = writer.create_tag(category, "Keep", "kept");
  ASSERT_TRUE(writer.attach(tag, "VirtualMachine", moid));

  VM_Info info;
  ASSERT_TRUE(ws->get_vm_info(instance_uuid.c_str(), info));
  VM_Catalog_Record record;
  record.uuid = uuid_string();
  record.set_vm_info(info);
  ASSERT_TRUE(record.start_chain("resource-1", instance_uuid));
  record.read_hardware(*ws, instance_uuid, moid);
  ASSERT_TRUE(record.read_tags(*ws, vcsim_test::login_for(sim), moid));

  json_spirit::Object const dumped = record.dump();
  EXPECT_EQ(dumped.at("vm_name").get_str(), member(vm, "name"));
  EXPECT_EQ(dumped.at("esxi_moid").get_str(), member(vm, "host"));
  EXPECT_FALSE(dumped.at("esxi_name").get_str().empty());
  EXPECT_FALSE(dumped.at("folder_moid").get_str().empty());
  EXPECT_GT(dumped.at("memory_size").get_uint64(), 0u);
  EXPECT_FALSE(dumped.at("controllers").get_array().empty());
  EXPECT_FALSE(dumped.at("network_adapters").get_array().empty());
  // Only the key's presence is checked here: the list may be empty, but it was read. A list that
  // could not be read has no key at all, as the next test shows.
  EXPECT_EQ(dumped.count("cd_roms"), 1u);
  EXPECT_EQ(dumped.count("custom_fields"), 1u);
  // Compares the whole array, so exactly one tag may be on this machine. It is matched by the id
  // create_tag returned, not by its name "Keep". The simulator is shared, so another test that
  // leaves a tag on the first machine would break this.
  EXPECT_EQ(dumped.at("tags"), json_spirit::Value(json_spirit::Array{tag}));
  // Loads the dump into a fresh record, to show that what is written can be read back.
  VM_Catalog_Record read;
  std::string error;
  EXPECT_TRUE(read.load(dumped, error)) << error;
}

TEST(Catalog_Record_Vcenter, lists_that_cannot_be_read_are_left_out_and_never_fail_the_record)
{
  Vcsim_Process &sim = Vcsim_Process::shared_vcenter();
  ASSERT_TRUE(sim.running()) << sim.last_error();
  std::unique_ptr<WebService_Util> ws = vcsim_test::login(sim);
  // Has to exist before read_hardware runs, as the warnings checked below are logged during that
  // call.
  Log_Capture log;
  VM_Catalog_Record record;
  // Well formed but matching no machine, so the lookups fail on the server's answer.
  std::string const gone = "00000000-0000-4000-8000-00000000dead";
  record.read_hardware(*ws, gone, "vm-999");
  json_spirit::Object const dumped = record.dump();
  for (const char *key : {"controllers", "network_adapters", "cd_roms"})
    EXPECT_EQ(dumped.count(key), 0u) << key;
  EXPECT_TRUE(log.contains(LM_WARNING, "Failed to get controllers of VM " + gone)) << log.dump();
  EXPECT_TRUE(log.contains(LM_WARNING, "Failed to get CD-ROMS of VM " + gone)) << log.dump();
  // This record was given neither machine values nor a chain, and its dump still loads without the
  // three lists.
  VM_Catalog_Record read;
  std::string error;
  EXPECT_TRUE(read.load(dumped, error)) << error;
}

TEST(Catalog_Record_Esx, a_standalone_host_has_no_tags)
{
  Vcsim_Process &sim = Vcsim_Process::shared_esx();
  ASSERT_TRUE(sim.running()) << sim.last_error();
  std::unique_ptr<WebService_Util> ws = vcsim_test::login(sim);
  json_spirit::Value const vm = first_vm(*ws);
  ASSERT_FALSE(vm.is_null());
  VM_Catalog_Record record;
  EXPECT_TRUE(record.read_tags(*ws, vcsim_test::login_for(sim), member(vm, "moid")));
  // The key is present with an empty array: having no tags counts as a successful read, unlike the
  // hardware lists that are dropped when their read fails.
  EXPECT_EQ(record.dump().at("tags"), json_spirit::Value(json_spirit::Array()));
}

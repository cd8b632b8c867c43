// Names outside ASCII keep their bytes both ways: a machine created under a
// name in any script is listed, found and renamed under exactly that name.

#include "provision_fixture.h"

#include "support/vcsim_process.h"

#include <algorithm>
#include <set>

using namespace provision_test;

namespace
{
VM_Info named_machine(const std::string &name, const Placement &place)
{
  VM_Info info;
  info.vm_name = name;
  info.datastore = place.datastore;
  info.memory_size = 64;
  info.cpu_num = 1;
  info.cpu_cores_per_socket = 1;
  info.guestos_id = "otherGuest64";
  info.firmware = "bios";
  info.version = "vmx-13";
  info.folder_moid = place.folder;
  info.host_moid = place.host;
  info.resource_pool_moid = place.pool;
  return info;
}

std::set<std::string> listed_names(WebService_Util &ws, const char *needle)
{
  json_spirit::Array rows;
  EXPECT_TRUE(ws.get_vms("", "", rows, needle));
  std::set<std::string> names;
  for (const json_spirit::Value &row : rows)
    if (const std::string *name = json_spirit::object_get_str(row.get_obj(), "name"))
      names.insert(*name);
  return names;
}

bool rename(WebService_Util &ws, const std::string &moid, const std::string &name)
{
  ns1__VirtualMachineConfigSpec spec;
  std::string new_name = name;
  spec.name = &new_name;
  ns1__ReconfigVMRequestType req;
  req._USCOREthis = moref(ws, "VirtualMachine", moid);
  req.spec = &spec;
  _ns1__ReconfigVM_USCORETaskResponse res;
  return Access::reconfig_vm_task(ws, &req, res) && Access::wait_for_task(ws, res.returnval);
}
}

TEST(Names, KeepTheirBytesThroughCreateListSearchAndRename)
{
  Vcsim_Process &sim = vcenter();
  auto ws = login(sim);
  Placement const place = placement(*ws, "DC0_C0_H0");
  ASSERT_FALSE(place.pool.empty());

  // Accented Latin, Chinese, Japanese, Cyrillic, Greek, Hebrew and a character
  // outside the basic plane; two Chinese names of one length must stay two.
  const std::vector<std::string> names = {
    "Café Crème Ñandú", "数据库", "服务器", "データベース・サーバ", "Сервер баз данных", "Ελληνικά", "שרת קבצים",
    "rocket 🚀",
  };
  std::vector<std::string> moids;
  for (const std::string &name : names)
  {
    VM_Info info = named_machine(name, place);
    std::string uuid, instance_uuid, moid;
    Log_Capture log;
    ASSERT_TRUE(ws->create_vm(info, {}, {}, uuid, instance_uuid, moid)) << name << log.dump();
    moids.push_back(moid);
    // The server made the machine's directory under the very name.
    EXPECT_TRUE(file_exists(sim.datastore_dir(place.datastore) + "/" + name)) << name;

    std::string read_back;
    EXPECT_TRUE(ws->get_vm_name(uuid.c_str(), read_back));
    EXPECT_EQ(name, read_back);
    // Searched by the whole name, and by a part of it that is not ASCII.
    EXPECT_EQ(std::set<std::string>{name}, listed_names(*ws, name.c_str()));
  }
  std::set<std::string> const listed = listed_names(*ws, nullptr);
  for (const std::string &name : names)
    EXPECT_EQ(1u, listed.count(name)) << name;
  EXPECT_EQ((std::set<std::string>{"Сервер баз данных"}), listed_names(*ws, "баз"));
  EXPECT_EQ((std::set<std::string>{"データベース・サーバ"}), listed_names(*ws, "ベース"));
  // The search ignores the case of every script's letters, not only ASCII ones.
  EXPECT_EQ((std::set<std::string>{"Сервер баз данных"}), listed_names(*ws, "СЕРВЕР БАЗ"));
  EXPECT_EQ((std::set<std::string>{"Café Crème Ñandú"}), listed_names(*ws, "CAFÉ CRÈME ñANDÚ"));
  EXPECT_EQ((std::set<std::string>{"Ελληνικά"}), listed_names(*ws, "ΕΛΛΗΝΙΚΆ"));

  // Renamed into another script: the new names come back, the old ones are gone.
  for (size_t i = 0; i < names.size(); ++i)
  {
    std::string const new_name = names[names.size() - 1 - i] + " (" + std::to_string(i) + ")";
    ASSERT_TRUE(rename(*ws, moids[i], new_name)) << new_name;
    auto *name = dynamic_cast<xsd__string *>(property(*ws, "VirtualMachine", moids[i], "name"));
    ASSERT_NE(nullptr, name);
    EXPECT_EQ(new_name, name->__item);
    EXPECT_EQ(std::set<std::string>{new_name}, listed_names(*ws, new_name.c_str()));
  }
  EXPECT_EQ((std::set<std::string>{"Café Crème Ñandú (7)"}), listed_names(*ws, "Café Crème Ñandú"));

  for (const std::string &moid : moids)
    EXPECT_TRUE(ws->delete_vm(moid));
}

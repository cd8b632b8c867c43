#ifndef TESTS_MGMT_HANDLERS_MGMT_FIXTURE_H
#define TESTS_MGMT_HANDLERS_MGMT_FIXTURE_H

// What the management handler tests share: the backup server stand-in of
// the executable (credentials through "vmware.query"), the simulators as
// registered resources, and the inventory facts the requests name.

#include "support/json_rpc_handler_link.h"

#include "support/backup_server_process.h"
#include "support/json_member.h"
#include "support/vcsim_process.h"

#include "json_spirit/json_spirit_value.h"

#include <string>

namespace mgmt_test
{
  Backup_Server_Process &server();

  // Registers the simulator with the backup server under a new resource
  // uuid (with another password when one is given) and pins its
  // certificate; the uuid.
  std::string resource_for(const Vcsim_Process &sim, const std::string &password = std::string());

  // The password enciphered with the installation's key.
  std::string cipher_of(const std::string &plain);

  // Objects of a simulator's inventory, read directly through a session.
  struct Facts
  {
    std::string datacenter;
    std::string cluster;         // empty on ESXi
    std::string clustered_host;  // empty on ESXi
    std::string standalone_host;
    std::string vm_uuid;
    std::string vm_instance_uuid;
    std::string vm_moid;
    std::string vm_name;
    std::string vm_folder;
    std::string vm_pool;
    std::string datastore;
    std::string datastore_name;
    std::string network;
  };
  Facts facts_of(const Vcsim_Process &sim);

  // {"uuid": resource, "subtype": subtype} plus the members of extra.
  json_spirit::Value list_params(const std::string &resource, const std::string &subtype,
                                 const json_spirit::Object &extra = json_spirit::Object());

  // A member of an object value; null when absent.
  using json_test::member;
}

#endif

#ifndef VMWARE_WEBSVCS_AGENT_LIST_SUBTYPES_H
#define VMWARE_WEBSVCS_AGENT_LIST_SUBTYPES_H

// The subtype functions of the list handler. Each reads its params, logs in
// with a session of its own, asks vSphere and sends exactly one reply on the
// channel; it returns the channel's result.

#include "vmware/common/defs.h"

class JSON_RPC_Channel;
class JSON_RPC_Request;

typedef int (*List_Subtype_Function)(JSON_RPC_Channel *channel, JSON_RPC_Request *request,
                                     const VMware_Login &login);

// Inventory tree and object lists (list_inventory.cpp).
int list_inventory(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login);
int list_vms(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login);
int list_hosts(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login);
int list_host_system(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login);
int list_resource_pool(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login);
int list_datastore(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login);
int list_vmfolder(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login);
int list_network(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login);

// Machine resources, datastore files, search and verify (list_vm_resources.cpp).
int list_vm_resources(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login);
int list_vm_disks(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login);
int list_datastore_files(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login);
int search_item(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login);
int verify_vms(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login);

// Capacities and endpoint facts (list_endpoint_info.cpp).
int get_host_hardware(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login);
int get_cluster_hardware(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login);
int get_nfs_client(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login);
int get_info(JSON_RPC_Channel *channel, JSON_RPC_Request *request, const VMware_Login &login);

#endif

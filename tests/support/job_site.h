#ifndef TESTS_SUPPORT_JOB_SITE_H
#define TESTS_SUPPORT_JOB_SITE_H

// What the job tests of one executable run against: a simulator of plain
// HTTP with machines, the backup server stand-in with one pool and the
// simulator stored as a resource, the servant host installed as the
// product's "starter" under the server's install root, and the process-wide
// catalogue client opened on the server.

#include "support/backup_server_process.h"
#include "support/vcsim_process.h"

#include <memory>
#include <string>
#include <vector>

struct Site_Vm
{
  std::string moid, name, uuid, instance_uuid;
};

struct Job_Site
{
  // False with failure naming the step that failed. datastores below zero
  // keeps the simulator's one; with tls the simulator speaks HTTPS and its
  // certificate is pinned for the product's processes.
  bool start(int machines, const std::string &pool, const std::string &pool_name,
             const std::string &servant_host_program, int datastores = -1, bool tls = false);

  Backup_Server_Process server;
  std::unique_ptr<Vcsim_Process> sim;
  std::string resource;
  std::vector<Site_Vm> vms;
  std::string failure;
};

#endif

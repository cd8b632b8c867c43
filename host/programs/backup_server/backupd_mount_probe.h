#ifndef BACKUP_SERVER_BACKUPD_MOUNT_PROBE_H
#define BACKUP_SERVER_BACKUPD_MOUNT_PROBE_H

#include <string>

// Asks an NFS server's mount service (MOUNT version 3, MNT) about a path, as
// a client on this machine would, to learn whether the server serves an
// export of that path at all: a server answers an unknown path "no such
// entry", and an export this client may not use "access denied". So the
// answer tells what the server took from its configuration, whoever the
// export is for.
namespace backupd_mount_probe
{
  enum Answer
  {
    SERVED,     // mounted, or refused to this client: the export exists
    NOT_SERVED, // no export of the path
    NO_ANSWER   // the service did not answer in time; error says why
  };

  Answer ask(const std::string &host, int mount_port, const std::string &path, int timeout_ms, std::string &error);
}

#endif

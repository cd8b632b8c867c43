/*
 * Tries an NFS export from user space through libnfs, with no kernel mount. run() puts host, path,
 * version and ports into a URL, mounts it in a context of its own, then stats the root, asks for
 * read access and, if write is set, lets probe_write() make and remove a file. The first step that
 * fails ends the run, and fail() takes the reason from that same context.
 */
#include "nfs_export_check.h"

#include <nfsc/libnfs.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>

namespace
{
  struct Context_Deleter
  {
    void operator()(nfs_context *nfs) const { nfs_destroy_context(nfs); }
  };

  struct Url_Deleter
  {
    void operator()(nfs_url *url) const { nfs_destroy_url(url); }
  };

  bool fail(std::string &reason, const std::string &what, nfs_context *nfs)
  {
    reason = what + ": " + (nfs != nullptr ? nfs_get_error(nfs) : "no context");
    return false;
  }

  // A file created and removed through the export: the only sure sign that
  // the server lets this client write, whatever the ACCESS answer says.
  bool probe_write(nfs_context *nfs, std::string &reason)
  {
    std::string const probe = "/.nfs-mount-probe-" + std::to_string(::getpid());
    nfsfh *fh = nullptr;
    // O_EXCL asks for a new file, so a name already present fails the probe rather than being
    // opened and then unlinked below.
    if (nfs_create(nfs, probe.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600, &fh) != 0)
      return fail(reason, "export is not writable", nfs);
    nfs_close(nfs, fh);
    if (nfs_unlink(nfs, probe.c_str()) != 0)
      return fail(reason, "cannot remove write probe", nfs);
    return true;
  }
}

bool NFS_Export_Check::run(std::string &reason) const
{
  std::unique_ptr<nfs_context, Context_Deleter> nfs(nfs_init_context());
  if (!nfs)
  {
    reason = "cannot create NFS context";
    return false;
  }
  nfs_set_timeout(nfs.get(), 10000);
  // The URL form is how libnfs takes fixed ports and the protocol version.
  std::string url = "nfs://" + host + path + "?version=" + std::to_string(version);
  if (nfs_port != 0)
    url += "&nfsport=" + std::to_string(nfs_port);
  // Version 4 has no separate mount service, so the port counts for version 3 alone: ports 2049
  // and 20048 give "?version=3&nfsport=2049&mountport=20048".
  if (mount_port != 0 && version == 3)
    url += "&mountport=" + std::to_string(mount_port);
  std::unique_ptr<nfs_url, Url_Deleter> parsed(nfs_parse_url_dir(nfs.get(), url.c_str()));
  if (!parsed)
    return fail(reason, "bad NFS URL " + url, nfs.get());
  if (nfs_mount(nfs.get(), parsed->server, parsed->path) != 0)
    return fail(reason, "mount of " + host + ":" + path + " failed", nfs.get());
  struct nfs_stat_64 st;
  if (nfs_stat64(nfs.get(), "/", &st) != 0)
    return fail(reason, "export root cannot be read", nfs.get());
  if (nfs_access(nfs.get(), "/", R_OK) != 0)
    return fail(reason, "export is not readable", nfs.get());
  if (write && !probe_write(nfs.get(), reason))
    return false;
  nfs_umount(nfs.get());
  return true;
}

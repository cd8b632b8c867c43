/*
 * Sends one MNT call to a mount service through libnfs's raw asynchronous API and waits for the
 * outcome in a poll loop. ask starts the connection, connected sends the call once the connection
 * stands, and mounted turns the reply into an Answer. Both callbacks report through the Exchange
 * that ask owns, whose done flag ends the loop.
 */
#include "backupd_mount_probe.h"

#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-mount.h>

#include <poll.h>

#include <chrono>
#include <memory>
#include <vector>

namespace
{
  struct Exchange
  {
    // Holds the path with its closing NUL in a buffer of its own, because the MNT call is handed a
    // writable char pointer.
    std::vector<char> path;
    bool done = false;
    backupd_mount_probe::Answer answer = backupd_mount_probe::NO_ANSWER;
    std::string error;
  };

  struct Context_Deleter
  {
    void operator()(rpc_context *rpc) const { rpc_destroy_context(rpc); }
  };

  void mounted(rpc_context *, int status, void *data, void *private_data)
  {
    Exchange &exchange = *static_cast<Exchange *>(private_data);
    exchange.done = true;
    if (status != RPC_STATUS_SUCCESS || data == nullptr)
    {
      exchange.error = status == RPC_STATUS_ERROR && data != nullptr ? static_cast<const char *>(data)
                                                                     : "the MNT call failed";
      return;
    }
    mountstat3 const result = static_cast<mountres3 *>(data)->fhs_status;
    // MNT3ERR_NOENT alone means no export: a reply of MNT3ERR_ACCES gives SERVED just as MNT3_OK
    // does.
    exchange.answer = result == MNT3ERR_NOENT ? backupd_mount_probe::NOT_SERVED : backupd_mount_probe::SERVED;
  }

  void connected(rpc_context *rpc, int status, void *data, void *private_data)
  {
    Exchange &exchange = *static_cast<Exchange *>(private_data);
    if (status != RPC_STATUS_SUCCESS)
    {
      exchange.done = true;
      exchange.error = data != nullptr ? static_cast<const char *>(data) : "cannot connect";
      return;
    }
    if (rpc_mount3_mnt_async(rpc, mounted, exchange.path.data(), &exchange) != 0)
    {
      // No reply can follow a call that was not queued, so the exchange ends here rather than at
      // the deadline.
      exchange.done = true;
      exchange.error = rpc_get_error(rpc);
    }
  }
}

namespace backupd_mount_probe
{
  Answer ask(const std::string &host, int mount_port, const std::string &path, int timeout_ms, std::string &error)
  {
    std::unique_ptr<rpc_context, Context_Deleter> rpc(rpc_init_context());
    if (!rpc)
      return error = "cannot create an RPC context", NO_ANSWER;
    Exchange exchange;
    exchange.path.assign(path.begin(), path.end());
    exchange.path.push_back('\0');
    if (rpc_connect_port_async(rpc.get(), host.c_str(), mount_port, MOUNT_PROGRAM, MOUNT_V3, connected, &exchange) != 0)
      return error = rpc_get_error(rpc.get()), NO_ANSWER;
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!exchange.done && std::chrono::steady_clock::now() < deadline)
    {
      pollfd pfd = {rpc_get_fd(rpc.get()), static_cast<short>(rpc_which_events(rpc.get())), 0};
      // The 100 ms limit brings the loop back to the deadline check even while the socket stays
      // silent.
      if (::poll(&pfd, 1, 100) < 0)
        continue;
      if (rpc_service(rpc.get(), pfd.revents) < 0)
      {
        exchange.error = rpc_get_error(rpc.get());
        break;
      }
    }
    if (!exchange.done && exchange.error.empty())
      exchange.error = "no answer in time";
    error = exchange.error;
    // An exchange that ended in an error still gives NO_ANSWER: answer starts as that and changes
    // only in mounted.
    return exchange.done ? exchange.answer : NO_ANSWER;
  }
}

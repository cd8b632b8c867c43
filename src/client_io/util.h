#ifndef CLIENT_IO_UTIL_H
#define CLIENT_IO_UTIL_H

// Fills the storage client's options of a job or servant: the access key as
// an HTTP header, the job definition's retry, buffer, rate and dedup settings,
// and the servants' access mode. Header-only: each user compiles its own copy.

#include "client_io/client_io_base.h"
#include "http/http_defs.h"
#include "identity/host_manager.h"

#include <cstddef>
#include <string>

namespace
{
  // Stores value under the header's name; an id without a name does nothing.
  inline void set_http_head_to_options(Client_IO_Base::Options &opts, int head, const std::string &value)
  {
    const char *name = http_head_string(head, 0);
    if (name != nullptr)
      opts.set_extra_option(name, value);
  }

  inline void set_access_key_to_options(Client_IO_Base::Options &opts, const std::string &access_key)
  {
    set_http_head_to_options(opts, HTTP_HEAD_X_ACCESS_KEY, access_key);
  }

  // This host's key: on the backup server itself its node access key.
  inline void set_options_by_host(Client_IO_Base::Options &opts)
  {
    Host_Manager *host = Host_Manager::instance();
    if (host == nullptr)
      return;
    set_access_key_to_options(opts, host->on_backupd() ? host->node_access_key() : host->access_key());
  }

  // The definition's settings; its rate limits are copied, then shared among
  // the job's channels, so a second call starts again from the definition's.
  // Definition: anything with max_seconds_retry(), resumption_buffer_size(),
  // rate_limits() and server_side_dedup().
  template <class Definition>
  void set_options_by_job_def(Client_IO_Base::Options &opts, const Definition &def, size_t channels)
  {
    opts.max_seconds_retry = def.max_seconds_retry();
    opts.resumption_buffer_size = def.resumption_buffer_size();
    opts.rate_limits = def.rate_limits();
    opts.rate_limits.set_rate_limits_by_channels(channels);
    opts.server_side_dedup = def.server_side_dedup();
  }

  inline void set_q4t_access_mode(Client_IO_Base::Options &opts)
  {
    opts.q4t_access_mode = Client_IO_Base::Q4T_Access_RPC;
  }
}

#endif

/*
 * Divides each limited rate by the number of channels, in place, so a second call would divide the
 * already shared rates again.
 */
#include "client_io/rate_limits.h"

const char *const Rate_Limits::dest_key = "dest_rate_limits";
const char *const Rate_Limits::src_key = "src_rate_limits";

namespace
{
  void share(Rate_Limits::Entries_Type &entries, size_t channels)
  {
    for (Rate_Control_Entry &entry : entries)
    {
      if (entry.rate == 0)
        continue;
      uint64_t const shared = entry.rate / channels;
      // 2 bytes/s over 8 channels divides to 0, which would mean unlimited.
      entry.rate = shared == 0 ? 1 : shared;
    }
  }
}

void Rate_Limits::set_rate_limits_by_channels(size_t channels)
{
  if (channels == 0)
    channels = 1;
  share(dest_rate_limits, channels);
  share(src_rate_limits, channels);
}

/*
 * Splits a run's wall time into the simulator's busy time, the module's phases and a remainder,
 * and prints them. finish() takes the figures in once the run is over; print() and simulator_s()
 * only read that copy, so before finish() every time prints as 0.
 */
#include "run_shares.h"

#include <algorithm>
#include <cstdio>

namespace
{
const char *const SIMULATOR_SHARES[] = {"snapshot", "tracking", "configuration files", "power", "reconfiguration",
                                        "other"};
}

void Run_Shares::finish(double whole_s, double data_s, double catalogue_s)
{
  simulator_ = sim_.busy_seconds();
  whole_s_ = whole_s;
  data_s_ = data_s;
  catalogue_s_ = catalogue_s;
}

double Run_Shares::simulator_s() const
{
  auto it = simulator_.find("all");
  return it == simulator_.end() ? 0 : it->second;
}

void Run_Shares::print(const char *run, uint64_t data_bytes, double peer_rate, const char *peer) const
{
  std::printf("%s, shares of the whole run (%.2f s):\n  simulator:", run, whole_s_);
  for (const char *share : SIMULATOR_SHARES)
  {
    auto it = simulator_.find(share);
    std::printf(" %s %.2f s,", share == std::string("other") ? "other calls" : share,
                it == simulator_.end() ? 0.0 : it->second);
  }
  // A negative catalogue time counts as 0 here, so it stays inside the rest: 10 s whole, 4 s
  // simulator, 5 s data and -1 leave 1 s, not 2 s.
  double const rest = std::max(0.0, whole_s_ - simulator_s() - data_s_ - std::max(0.0, catalogue_s_));
  std::printf(" in all %.2f s\n  module:    data phase %.2f s, ", simulator_s(), data_s_);
  if (catalogue_s_ >= 0)
    std::printf("catalogue %.2f s, ", catalogue_s_);
  else
    std::printf("catalogue (in the rest), ");
  std::printf("the rest %.2f s\n", rest);
  double const without = whole_s_ - simulator_s();
  double const rate = without > 0 ? data_bytes / without / (1 << 20) : 0;
  std::printf("%s, whole without the simulator's share: %7.1f MiB/s (%.2f s)   / %s = %.2f\n", run, rate, without,
              peer, peer_rate > 0 ? rate / peer_rate : 0.0);
}

#ifndef BENCH_RUN_SHARES_H
#define BENCH_RUN_SHARES_H

// Where the time of a whole backup or restore run went: the simulator's
// busy time by share (snapshot, tracking, configuration files, power,
// reconfiguration, other calls; its busy-time control), apart from the
// module's (the data phase, the catalogue, the rest). Requests the simulator
// serves during the data phase (change tracking) make the shares overlap a
// little; the rest is then counted as 0.

#include "support/vcsim_process.h"

#include <cstdint>
#include <map>
#include <string>

class Run_Shares
{
public:
  explicit Run_Shares(Vcsim_Process &sim) : sim_(sim) {}

  // Before the run: the simulator's clock starts from zero.
  bool start() { return sim_.reset_busy_time(); }
  // After the run (whole_s: its wall time, catalogue included; catalogue_s
  // negative when the catalogue's time is not known apart).
  void finish(double whole_s, double data_s, double catalogue_s);

  double simulator_s() const;
  // Prints the shares, then the whole run's rate without the simulator's
  // share beside the peer's rate (MiB/s of the data bytes).
  void print(const char *run, uint64_t data_bytes, double peer_rate, const char *peer) const;

private:
  Vcsim_Process &sim_;
  std::map<std::string, double> simulator_;
  double whole_s_ = 0, data_s_ = 0, catalogue_s_ = 0;
};

#endif

#ifndef TESTS_SUPPORT_VCSIM_LOGIN_H
#define TESTS_SUPPORT_VCSIM_LOGIN_H

#include "support/vcsim_process.h"

#include "vmware/common/vmware_tls_trust.h"
#include "vmware/common/websvcs_utils.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

namespace vcsim_test
{
// Pins the simulator's certificate when it speaks TLS, as an installation
// pins its vCenter's.
inline void trust(const Vcsim_Process &sim)
{
  if (sim.ssl())
    VMware_TLS_Trust::instance()->expect_thumbprint(sim.host(), sim.port(), sim.thumbprint());
}

// The simulator's address and its own user.
inline VMware_Login login_for(const Vcsim_Process &sim)
{
  return VMware_Login(sim.host().c_str(), static_cast<uint16_t>(sim.port()), sim.username().c_str(),
                      sim.password().c_str(), sim.ssl(), 6);
}

// A session on the simulator; a failed login fails the test.
inline std::unique_ptr<WebService_Util> login(const Vcsim_Process &sim)
{
  trust(sim);
  auto ws = std::make_unique<WebService_Util>(login_for(sim));
  EXPECT_TRUE(ws->login_status());
  return ws;
}
}

#endif

// The module's proxy instance, as the host's instance framework sees it.

#include "vmware/instance_handler/vmware_instance_handler.h"

#include "support/log_capture.h"

#include <ace/Global_Macros.h>
#include <gtest/gtest.h>

// Makes the module's instance handler through its exported factory, has it replace an outdated
// proxy entry in a map of instances, asks for states, tries logons that must fail, and at the end
// destroys it with the function the factory handed back.
extern "C" Instance_Handler *_make_VMware_Instance_Handler(ACE_Service_Object_Exterminator *);

TEST(Instance_Handler, reports_the_proxy_and_refuses_logons)
{
  ACE_Service_Object_Exterminator gobbler = nullptr;
  Instance_Handler *handler = _make_VMware_Instance_Handler(&gobbler);
  ASSERT_NE(nullptr, handler);
  ASSERT_NE(nullptr, gobbler);
  EXPECT_EQ("vmware", handler->module_type());
  EXPECT_EQ(0, handler->init(0, nullptr));

  auto other = std::make_shared<Instance>();
  // An old entry under the proxy's name must be replaced by a new object. Holding this pointer
  // keeps its address in use, so the comparison below cannot be fooled by reuse.
  auto stale = std::make_shared<Instance>();
  Instance_Handler::Instance_Map instances{{"other", other}, {"VMware_Proxy", stale}};
  EXPECT_EQ(0, handler->probe_instances(instances));
  ASSERT_EQ(2u, instances.size());
  EXPECT_EQ(other, instances["other"]);
  const Instance &proxy = *instances["VMware_Proxy"];
  EXPECT_NE(stale.get(), &proxy);
  EXPECT_EQ("vmware", proxy.type);
  EXPECT_EQ("VMware_Proxy", proxy.name);
  EXPECT_EQ("", proxy.uuid);
  EXPECT_EQ(json_spirit::Object({{"is_proxy", true}}), proxy.options);
  EXPECT_TRUE(proxy.logon_options.empty());

  std::string state;
  // A name that was never reported is still "enabled": the state does not depend on the map.
  EXPECT_EQ("enabled", handler->get_state("never reported", state));
  std::map<std::string, std::string> states;
  EXPECT_EQ(0, handler->get_states(instances, states));
  EXPECT_EQ("enabled", states["VMware_Proxy"]);

  // Nothing would check the credentials: logon is not supported.
  Log_Capture log;
  EXPECT_NE(0, handler->logon("VMware_Proxy", "admin", "secret", nullptr));
  EXPECT_NE(0, handler->logon(nullptr, nullptr, nullptr, nullptr));
  EXPECT_TRUE(log.contains(LM_ERROR, "Logon to VMware instance VMware_Proxy is not supported"));
  EXPECT_FALSE(log.contains("secret"));

  EXPECT_EQ(0, handler->fini());
  // The handler came from the module's factory, so the module's own function frees it, after fini.
  gobbler(handler);
}

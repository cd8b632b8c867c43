// WebService_Util: registering the product's remote vSphere Client plug-in
// as a vCenter extension, removing it, and looking it up.

#include "vmware/common/websvcs_utils.h"

#include "zolm/check_macros.h"

#include <ace/OS_NS_time.h>

namespace
{
  // Registers, removes and finds a vCenter extension, with the extension's key linking the three
  // operations. Each method first checks that the service is initialised and has an extension
  // manager, then fills a request and passes it to the two-argument overload of the same name,
  // which sends it.
  const char SERVER_TYPE[] = "MANIFEST_SERVER";
  const char CLIENT_TYPE[] = "vsphere-client-remote";
}

bool WebService_Util::register_extension(std::string url, std::string company, std::string label,
                                         std::string summary, std::string key, std::string version,
                                         std::string admin_email, bool shown_in_solution)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ZOLM_RETURN_VAL_IF_NULL(service_content_->extensionManager, false);

  // One description for the extension, its server and its client.
  ns1__Description description;
  description.label = label;
  description.summary = summary;

  ns1__ExtensionServerInfo server;
  server.url = url;
  server.description = &description;
  server.company = company;
  server.type = SERVER_TYPE;
  server.adminEmail.push_back(admin_email);

  ns1__ExtensionClientInfo client;
  client.version = version;
  client.description = &description;
  client.company = company;
  client.type = CLIENT_TYPE;
  client.url = url;

  ns1__Extension extension;
  extension.description = &description;
  extension.key = key;
  // The extension stores addresses: of the by-value parameters company and shown_in_solution, and
  // of the description, server and client above. All of them must stay alive until the call at the
  // end has returned.
  extension.company = &company;
  extension.version = version;
  extension.server.push_back(&server);
  extension.client.push_back(&client);
  extension.lastHeartbeatTime = ACE_OS::time(nullptr);
  extension.shownInSolutionManager = &shown_in_solution;

  ns1__RegisterExtensionRequestType req;
  req._USCOREthis = service_content_->extensionManager;
  req.extension = &extension;
  _ns1__RegisterExtensionResponse res;
  return register_extension(&req, res);
}

bool WebService_Util::unregister_extension(std::string key)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ZOLM_RETURN_VAL_IF_NULL(service_content_->extensionManager, false);
  ns1__UnregisterExtensionRequestType req;
  req._USCOREthis = service_content_->extensionManager;
  req.extensionKey = key;
  _ns1__UnregisterExtensionResponse res;
  return unregister_extension(&req, res);
}

// False means that the service is not ready, the request failed, or the key is not registered. An
// unknown key shows as a successful call with a null returnval, hence the second test.
bool WebService_Util::find_extension(std::string key)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ZOLM_RETURN_VAL_IF_NULL(service_content_->extensionManager, false);
  ns1__FindExtensionRequestType req;
  req._USCOREthis = service_content_->extensionManager;
  req.extensionKey = key;
  _ns1__FindExtensionResponse res;
  return find_extension(&req, res) && res.returnval != nullptr;
}

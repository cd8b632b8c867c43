// WebService_Util: large reads of the property collector in pages
// (RetrievePropertiesEx, then ContinueRetrievePropertiesEx while vCenter hands
// out a token), each page handled and, after the first, freed before the next
// is asked for.

#include "vmware/common/websvcs_utils.h"

#include "zolm/smart_ptr_macros.h"

#include <ace/Log_Msg.h>
#include <ace/OS_NS_unistd.h>


namespace
{
  // Sends of one continuation whose connection failed before an answer.
  int const PAGE_ATTEMPTS = 3;

  bool transient(int soap_error)
  {
    return soap_error == SOAP_EOF || soap_error == SOAP_TCP_ERROR;
  }
}

bool WebService_Util::retrieve_pages(ns1__PropertyFilterSpec *filter_spec, const Page_Handler &handle)
{
  if (!inited_ || service_content_ == nullptr || filter_spec == nullptr)
    return false;
  int max_objects = page_objects_;
  ns1__RetrieveOptions options;
  options.maxObjects = &max_objects;
  ns1__RetrievePropertiesExRequestType req;
  req._USCOREthis = service_content_->propertyCollector;
  req.specSet.push_back(filter_spec);
  req.options = &options;
  _ns1__RetrievePropertiesExResponse res;
  if (!retrieve_properties_ex(&req, res))
    return false;
  // No answer at all: nothing matched.
  if (res.returnval == nullptr)
    return true;
  handle(res.returnval->objects);
  if (res.returnval->token == nullptr || res.returnval->token->empty())
    return true;
  return continue_pages(*res.returnval->token, handle);
}

bool WebService_Util::continue_pages(std::string token, const Page_Handler &handle)
{
  // A copy of the context: same endpoint, TLS set-up and session cookie, but
  // a connection and answer memory of its own. A session that ends between
  // two pages ends the read: its token died with the session, and the next
  // call of this object logs in again.
  struct soap *copy = soap_copy(vim_->soap);
  if (copy == nullptr)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to read the following pages: no memory for a SOAP context\n")));
    return false;
  }
  copy->socket = SOAP_INVALID_SOCKET;
  auto free_copy = make_deleter([copy] {
    soap_destroy(copy);
    soap_end(copy);
    soap_closesock(copy);
    soap_free(copy);
  });
  VimBindingProxy pages(copy);
  pages.soap_endpoint = soap_endpoint_.c_str();

  while (!token.empty())
  {
    ns1__ContinueRetrievePropertiesExRequestType req;
    req._USCOREthis = service_content_->propertyCollector;
    req.token = token;
    _ns1__ContinueRetrievePropertiesExResponse res;
    int error = SOAP_OK;
    for (int attempt = 1; attempt <= PAGE_ATTEMPTS; ++attempt)
    {
      error = pages.ContinueRetrievePropertiesEx(&req, res);
      if (error == SOAP_OK || !transient(error) || attempt == PAGE_ATTEMPTS)
        break;
      ACE_OS::sleep(1);
    }
    if (error != SOAP_OK)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to call ContinueRetrievePropertiesEx, code=%d, %C\n"), error,
                 fault_text(pages).c_str()));
      return false;
    }
    token.clear();
    if (res.returnval != nullptr)
    {
      handle(res.returnval->objects);
      if (res.returnval->token != nullptr)
        token = *res.returnval->token;
    }
    // The page is handled: its memory goes before the next one arrives.
    pages.destroy();
  }
  return true;
}

bool WebService_Util::retrieve_view_pages(ns1__ManagedObjectReference *view, const char *type,
                                          const std::vector<std::string> &paths, const Page_Handler &handle)
{
  ns1__TraversalSpec traversal;
  bool traversal_skip = false;
  traversal.type = "ContainerView";
  traversal.path = "view";
  traversal.skip = &traversal_skip;
  ns1__ObjectSpec object_spec;
  object_spec.obj = view;
  // The view is only the way in.
  bool object_skip = true;
  object_spec.skip = &object_skip;
  object_spec.selectSet.push_back(&traversal);
  bool all = false;
  ns1__PropertySpec property_spec;
  property_spec.type = type;
  property_spec.all = &all;
  property_spec.pathSet = paths;
  ns1__PropertyFilterSpec filter_spec;
  filter_spec.propSet.push_back(&property_spec);
  filter_spec.objectSet.push_back(&object_spec);
  return retrieve_pages(&filter_spec, handle);
}

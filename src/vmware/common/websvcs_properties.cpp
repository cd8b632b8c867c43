// WebService_Util: reading properties through the property collector.

#include "vmware/common/websvcs_utils.h"

#include "zolm/check_macros.h"

#include <ace/Log_Msg.h>

bool WebService_Util::get_dynamic_property(ns1__ManagedObjectReference *moref,
                                           const char *property_name, ns1__DynamicProperty &val,
                                           std::string *type)
{
  ZOLM_RETURN_VAL_IF_FALSE(inited_, false);
  ZOLM_RETURN_VAL_IF_NULL_OR_EMPTY(property_name, false);
  ZOLM_RETURN_VAL_IF_NULL(moref, false);
  // The reference's type is a string in the binding; an empty one is as good
  // as none.
  ZOLM_CHECK_FAIL_I_(moref->type.empty(), "moref->type", " is NULL", false);

  ns1__ObjectSpec object_spec;
  object_spec.obj = moref;
  bool skip = false;
  object_spec.skip = &skip;
  ns1__PropertySpec property_spec;
  property_spec.type = moref->type;
  bool all = false;
  property_spec.all = &all;
  property_spec.pathSet.push_back(property_name);
  ns1__PropertyFilterSpec filter_spec;
  filter_spec.propSet.push_back(&property_spec);
  filter_spec.objectSet.push_back(&object_spec);

  ns1__RetrievePropertiesRequestType req;
  req._USCOREthis = service_content_->propertyCollector;
  req.specSet.push_back(&filter_spec);
  _ns1__RetrievePropertiesResponse res;
  if (!retrieve_properties(&req, res))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to get dynamic property %C from type %C\n"),
               property_name, moref->type.c_str()));
    return false;
  }
  for (ns1__ObjectContent *content : res.returnval)
  {
    if (content == nullptr || content->obj == nullptr || content->obj->type.empty())
      continue;
    if (type != nullptr)
      *type = content->obj->type;
    for (ns1__DynamicProperty *property : content->propSet)
    {
      if (property != nullptr && property->val != nullptr && property->name == property_name)
      {
        val.name = property->name;
        val.val = property->val;
        return true;
      }
    }
  }
  return false;
}

// WebService_Util: container views for the listings. vCenter keeps every view
// of a session until it is destroyed or the session ends, and keeps each one
// up to date as the inventory changes, so a view is destroyed as soon as the
// listing that made it has been read.

#include "vmware/common/websvcs_utils.h"

#include "json_spirit/assign.h"
#include "vmware/common/name_filter.h"

#include <ace/Log_Msg.h>

bool WebService_Util::destroy_view(ns1__DestroyViewRequestType *req, _ns1__DestroyViewResponse &res)
{
  return call_with_retry("DestroyView", CALL_CHANGE, req, [&] { return vim_->DestroyView(req, res); });
}

ns1__ManagedObjectReference *WebService_Util::make_container_view(ns1__ManagedObjectReference *container,
                                                                 const char *type)
{
  if (!inited_ || container == nullptr || type == nullptr)
    return nullptr;
  ns1__CreateContainerViewRequestType req;
  req._USCOREthis = service_content_->viewManager;
  req.container = container;
  req.type.push_back(type);
  req.recursive = true;
  _ns1__CreateContainerViewResponse res;
  if (!create_container_view(&req, res))
    return nullptr;
  return res.returnval;
}

void WebService_Util::destroy_container_view(ns1__ManagedObjectReference *view)
{
  if (view == nullptr || !inited_)
    return;
  ns1__DestroyViewRequestType req;
  req._USCOREthis = view;
  _ns1__DestroyViewResponse res;
  // A view left behind only costs the server memory until the logout.
  if (!destroy_view(&req, res))
    ACE_ERROR((LM_WARNING, ACE_TEXT("Failed to destroy container view %C\n"), view->__item.c_str()));
}

bool WebService_Util::retrieve_view_properties(ns1__ManagedObjectReference *view, const char *type,
                                               const std::vector<std::string> &paths,
                                               _ns1__RetrievePropertiesResponse &res)
{
  return retrieve_from_object(view, "ContainerView", "view", {{type, paths}}, res);
}

void WebService_Util::append_named_rows(
  const std::vector<ns1__ObjectContent *> &contents, const char *type, const char *needle,
  const std::function<void(const ns1__DynamicProperty &, json_spirit::Object &)> &fill, json_spirit::Array &rows)
{
  for (ns1__ObjectContent *content : contents)
  {
    if (content == nullptr || content->obj == nullptr)
      continue;
    json_spirit::Object row;
    bool kept = false;
    bool dropped = false;
    for (ns1__DynamicProperty *property : content->propSet)
    {
      if (property == nullptr || property->val == nullptr)
        continue;
      if (property->name == "name")
      {
        auto *name = dynamic_cast<const xsd__string *>(property->val);
        std::string const text = name != nullptr ? name->__item : std::string();
        if (!name_matches_needle(needle, text))
        {
          dropped = true;
          break;
        }
        json_spirit::insert(row)("type", type)("moid", content->obj->__item)("name", text);
        kept = true;
      }
      else
        fill(*property, row);
    }
    if (kept && !dropped)
      rows.push_back(std::move(row));
  }
}

#include "utils/pool/nfs_operator.h"

#include "http/http_defs.h"
#include "http/http_session.h"
#include "http/json_restful_client.h"
#include "http/uri.h"

#include <ace/Log_Msg.h>

#include <new>

NFS_Operator::NFS_Operator() = default;

NFS_Operator::~NFS_Operator() = default;

bool NFS_Operator::reset(const std::string &url, const std::string &access_key)
{
  client_.reset();
  URI uri;
  if (!URI_Parser::parse(url, uri) || uri.scheme() != "http")
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to parse the NFS export service URL %C\n"), url.c_str()));
    return false;
  }
  HTTP_Session_var session =
    HTTP_Session_Factory::create(uri.host().c_str(), uri.port(), false, nullptr, 3, nullptr, false, 60, 120, 120, 0);
  std::unique_ptr<JSON_RESTful_Client> client(new (std::nothrow) JSON_RESTful_Client(true));
  if (!session || !client)
    return false;
  client->streaming(false);
  client->reset(session);
  if (!access_key.empty())
    client->set_header(HTTP_HEAD_X_ACCESS_KEY, access_key.c_str());
  client_ = std::move(client);
  return true;
}

#ifndef ZOLM_HTTP_RESPONSE_H
#define ZOLM_HTTP_RESPONSE_H

#include "http/cgi_response.h"
#include "zolm/http_base.h"

// The response of the module's REST exchanges.
class HTTP_Response : public HTTP_Base<CGI_Response>
{
public:
  HTTP_Response() {}
};

#endif

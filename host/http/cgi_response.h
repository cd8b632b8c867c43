#ifndef HOST_HTTP_CGI_RESPONSE_H
#define HOST_HTTP_CGI_RESPONSE_H

#include "http/cgi_base.h"

#include <string>

// An HTTP response as the library hands it back: status and header fields.
// The body goes wherever the call that sent the request put it.
class CGI_Response : public CGI_Base
{
public:
  // The protocol's major version (1: HTTP/1.x).
  explicit CGI_Response(int major_version = 1);

  // 0 until a response was received (a transport failure leaves it 0).
  int status() const { return status_; }
  void status(int code) { status_ = code; }
  bool successful() const { return status_ >= 200 && status_ < 300; }

  // Forgets status and header fields, for another exchange.
  void reset();

protected:
  std::string start_line() const override;

private:
  int major_version_;
  int status_ = 0;
};

#endif

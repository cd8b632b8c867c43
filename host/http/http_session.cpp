/*
 * Runs HTTP exchanges over one libcurl handle per session. The factory checks its arguments,
 * creates the session and calls init(), which must succeed before perform(). perform() repeats
 * perform_once() while no connection can be made, within the attempt limit; perform_once() sets up
 * the handle afresh and runs it, and curl then calls the header and body callbacks with a shared
 * Exchange. on_header fills in the response first, so that on_body can pass it to the sink with
 * the data, while on_read and on_seek serve the upload. The handle and last error belong to the
 * session, so exchanges must not overlap.
 */
#include "http/http_session.h"

#include "http/http_defs.h"

#include <ace/Log_Msg.h>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

namespace
{
// curl's global start runs once per process, and threads that arrive together wait for it. The
// result is kept, so a failed start is reported to later sessions too and not tried again.
std::once_flag curl_once;
CURLcode curl_init_result = CURLE_FAILED_INIT;

bool curl_ready()
{
  std::call_once(curl_once, [] { curl_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return curl_init_result == CURLE_OK;
}

// The host part of a URL: an IPv6 literal goes in brackets.
std::string url_host(const std::string &host)
{
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Owns the curl header list. curl_easy_setopt stores just the pointer, so this object has to
// outlive curl_easy_perform().
struct Header_List
{
  curl_slist *list = nullptr;
  bool failed = false;
  ~Header_List() { curl_slist_free_all(list); }
  void add(const std::string &line)
  {
    curl_slist *grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr)
      failed = true;
    else
      list = grown;
  }
};

// Header values travel into the request as they are: a CR or LF inside one
// would start another header (or another request).
bool safe_header_text(const std::string &text)
{
  return text.find_first_of("\r\n") == std::string::npos;
}
}

// The state of one exchange, reached by the callbacks through their user pointer. The pointers are
// borrowed from perform_once(), and the two flags record that a callback, not the network, ended
// the transfer.
struct HTTP_Session::Exchange
{
  CGI_Response *response;
  HTTP_Body_Sink *sink;
  HTTP_Body_Source *source;
  bool sink_failed = false;
  bool source_failed = false;
};

HTTP_Session::HTTP_Session(const Settings &settings, HTTP_TLS_Context *ssl_ctx, bool own_ssl_ctx)
  : settings_(settings), ssl_ctx_(ssl_ctx), own_ssl_ctx_(own_ssl_ctx)
{
}

HTTP_Session::~HTTP_Session()
{
  if (curl_ != nullptr)
    curl_easy_cleanup(static_cast<CURL *>(curl_));
  if (own_ssl_ctx_)
    delete ssl_ctx_;
}

bool HTTP_Session::init()
{
  if (!curl_ready())
    return false;
  curl_ = curl_easy_init();
  return curl_ != nullptr;
}

std::string HTTP_Session::base_url() const
{
  return std::string(settings_.ssl ? "https://" : "http://") + url_host(settings_.host) + ":" +
         std::to_string(settings_.port);
}

// curl calls this once per header line, which is not null-terminated and still has its line end,
// hence the copy. Returning another length would abort the transfer, so lines that are not
// understood are skipped but still reported as taken.
size_t HTTP_Session::on_header(char *data, size_t size, size_t count, void *user)
{
  Exchange *exchange = static_cast<Exchange *>(user);
  size_t const length = size * count;
  std::string line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
    line.pop_back();
  if (line.compare(0, 5, "HTTP/") == 0)
  {
    // A new response begins (an interim "100 Continue" is followed by the
    // real one): forget what the previous one said.
    exchange->response->reset();
    // From "HTTP/1.1 404 Not Found" the text after the first blank is read, and atoi stops after
    // 404. Set here, the status is ready before the first body bytes reach the sink.
    size_t const blank = line.find(' ');
    if (blank != std::string::npos)
      exchange->response->status(std::atoi(line.c_str() + blank + 1));
    return length;
  }
  size_t const colon = line.find(':');
  if (colon == std::string::npos || colon == 0)
    return length;
  std::string const name = line.substr(0, colon);
  size_t value_begin = line.find_first_not_of(" \t", colon + 1);
  std::string const value = value_begin == std::string::npos ? std::string() : line.substr(value_begin);
  // A repeated header is joined to the earlier value, not replaced.
  exchange->response->headers().put(name.c_str(), value.c_str(), false);
  return length;
}

size_t HTTP_Session::on_body(char *data, size_t size, size_t count, void *user)
{
  Exchange *exchange = static_cast<Exchange *>(user);
  size_t const length = size * count;
  if (exchange->sink == nullptr)
    return length;
  if (!exchange->sink->write(data, length, *exchange->response))
  {
    exchange->sink_failed = true;
    return 0; // stops the transfer with CURLE_WRITE_ERROR
  }
  return length;
}

// Passes the upload body to curl. Zero means the body ended, so a read failure needs the separate
// abort code; otherwise a broken source would look like a finished one.
size_t HTTP_Session::on_read(char *data, size_t size, size_t count, void *user)
{
  Exchange *exchange = static_cast<Exchange *>(user);
  ssize_t const got = exchange->source->read(data, size * count);
  if (got < 0)
  {
    exchange->source_failed = true;
    return CURL_READFUNC_ABORT;
  }
  return static_cast<size_t>(got);
}

// curl asks for this when it has to send the body again, for instance after a reused connection
// turned out to be dead. A source can just return to its start, so other positions are refused.
int HTTP_Session::on_seek(void *user, int64_t offset, int origin)
{
  Exchange *exchange = static_cast<Exchange *>(user);
  if (offset != 0 || origin != SEEK_SET)
    return CURL_SEEKFUNC_CANTSEEK;
  return exchange->source->rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

int HTTP_Session::on_ssl_ctx(void *, void *ssl_ctx, void *user)
{
  HTTP_TLS_Context *context = static_cast<HTTP_TLS_Context *>(user);
  SSL_CTX *target = static_cast<SSL_CTX *>(ssl_ctx);
  // SSL_CTX_set_cert_store takes over one reference and drops it with the SSL_CTX, so an extra one
  // is taken first; otherwise the end of one connection's SSL_CTX would use up the session's own
  // reference.
  X509_STORE *store = context->cert_store();
  if (store == nullptr || X509_STORE_up_ref(store) != 1)
    return CURLE_SSL_CERTPROBLEM;
  // The session's own store replaces whatever the library loaded.
  SSL_CTX_set_cert_store(target, store);
  SSL_CTX_set_verify(target, SSL_VERIFY_PEER, context->verify_callback());
  return CURLE_OK;
}

// True means that an HTTP answer arrived, whatever its status; callers check response.successful()
// themselves.
bool HTTP_Session::perform(const HTTP_Request &request, HTTP_Body_Source *body,
                           CGI_Response &response, HTTP_Body_Sink *sink)
{
  int const attempts = settings_.connect_attempts > 0 ? settings_.connect_attempts : 1;
  for (int attempt = 1;; ++attempt)
  {
    int code = CURLE_OK;
    if (perform_once(request, body, response, sink, code))
      return true;
    // Only a connection that was never made is tried again: nothing of the
    // request can have reached the server.
    if (code != CURLE_COULDNT_CONNECT || attempt >= attempts)
      return false;
    // The pause grows with each failure: 200 ms, then 400 ms, so three attempts wait 600 ms in
    // all.
    std::this_thread::sleep_for(std::chrono::milliseconds(200 * attempt));
    if (body != nullptr && !body->rewind())
      return false;
  }
}

// Runs a single exchange and reports curl's result through code, so that perform() can single out
// a failed connection. The early returns set other codes, which keeps perform() from repeating a
// request that is wrong in itself.
bool HTTP_Session::perform_once(const HTTP_Request &request, HTTP_Body_Source *body,
                                CGI_Response &response, HTTP_Body_Sink *sink, int &code)
{
  CURL *curl = static_cast<CURL *>(curl_);
  last_error_.clear();
  response.reset();
  // Every option is set again for each request; the kept connection stays.
  curl_easy_reset(curl);

  char error_text[CURL_ERROR_SIZE] = {0};
  Exchange exchange{&response, sink, body};
  std::string const url = base_url() + (request.path().empty() ? "/" : "") + request.uri();
  int const method = request.method();
  const char *const method_text = http_method_string(method);
  if (method == HTTP_METHOD_UNKNOWN)
  {
    last_error_ = "unknown HTTP method";
    code = CURLE_BAD_FUNCTION_ARGUMENT;
    return false;
  }

  Header_List headers;
  for (const auto &field : request.headers().fields())
  {
    if (!safe_header_text(field.first) || !safe_header_text(field.second))
    {
      last_error_ = "a header field holds a line break";
      code = CURLE_BAD_FUNCTION_ARGUMENT;
      return false;
    }
    // An empty value would tell curl to drop the header instead.
    headers.add(field.second.empty() ? field.first + ";" : field.first + ": " + field.second);
  }
  if (!request.wants_keep_alive() && request.headers().get(HTTP_HEAD_CONNECTION, true) == nullptr)
    headers.add("Connection: close");
  // "Expect:" with nothing after it stops curl from adding "Expect: 100-continue" to larger
  // uploads by itself and waiting for the server's go-ahead.
  if (request.headers().get(HTTP_HEAD_EXPECT, true) == nullptr)
    headers.add("Expect:");
  if (headers.failed)
  {
    last_error_ = "out of memory";
    code = CURLE_OUT_OF_MEMORY;
    return false;
  }

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl from folding "/../" and "/./", so the path goes out as the caller wrote it.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // A redirect is handed back as a 3xx answer, so the request's headers are not carried on to
  // another host.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HTTP_Session::on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HTTP_Session::on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &exchange);
  // Large bodies (disk descriptors are small, but restored files are not)
  // move in fewer, larger writes.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(curl, CURLOPT_UPLOAD_BUFFERSIZE, 256L * 1024);
  if (settings_.connect_timeout > 0)
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(settings_.connect_timeout));
  // curl has one idle limit for both directions, so the longer one holds: 30 to send and 60 to
  // receive give 60. With both zero there is no limit from here.
  unsigned int const idle = std::max(settings_.send_timeout, settings_.recv_timeout);
  if (idle > 0)
  {
    // No byte moving for that long ends the exchange.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(idle));
  }
  if (settings_.max_rate > 0)
  {
    curl_easy_setopt(curl, CURLOPT_MAX_SEND_SPEED_LARGE, static_cast<curl_off_t>(settings_.max_rate));
    curl_easy_setopt(curl, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>(settings_.max_rate));
  }
  if (!settings_.local_address.empty())
    curl_easy_setopt(curl, CURLOPT_INTERFACE, settings_.local_address.c_str());
  if (settings_.ssl)
  {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // A verify callback decides alone (a pinned certificate names no host).
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST,
                     ssl_ctx_->verify_callback() != nullptr ? 0L : 2L);
    // Null keeps curl from loading its default authorities; on_ssl_ctx supplies the store to be
    // used instead.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &HTTP_Session::on_ssl_ctx);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, ssl_ctx_);
  }

  if (method == HTTP_METHOD_GET)
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  else if (method == HTTP_METHOD_HEAD)
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (body != nullptr || method == HTTP_METHOD_POST || method == HTTP_METHOD_PUT ||
      method == HTTP_METHOD_PATCH)
  {
    // Methods that carry a body always say how long it is, even when empty.
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(body != nullptr ? body->size() : 0));
    if (body != nullptr)
    {
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, &HTTP_Session::on_read);
      curl_easy_setopt(curl, CURLOPT_READDATA, &exchange);
      curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &HTTP_Session::on_seek);
      curl_easy_setopt(curl, CURLOPT_SEEKDATA, &exchange);
    }
    else
    {
      // Without a read function curl would fall back on reading stdin. The plus sign turns the
      // lambda into a plain function pointer, which a variadic call needs.
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, +[](char *, size_t, size_t, void *) -> size_t { return 0; });
    }
  }
  // CURLOPT_UPLOAD alone would send PUT, and a request without it GET, so the other methods need
  // their own text. HEAD is left out because CURLOPT_NOBODY both names it and tells curl not to
  // wait for a body.
  if (method != HTTP_METHOD_GET && method != HTTP_METHOD_HEAD)
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method_text);

  // Blocks until the exchange ends; the callbacks run inside this call, while exchange and headers
  // are still in scope.
  CURLcode const result = curl_easy_perform(curl);
  code = result;
  if (result == CURLE_OK)
  {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    response.status(static_cast<int>(status));
    return true;
  }
  // The flags come first because curl would just say that a callback stopped it, not why.
  if (exchange.sink_failed)
    last_error_ = "the response body could not be stored";
  else if (exchange.source_failed)
    last_error_ = "the request body could not be read";
  else
    last_error_ = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
  return false;
}

HTTP_Session_var HTTP_Session_Factory::create(const char *host, uint16_t port, bool ssl,
                                              const char *local_address, int connect_attempts,
                                              HTTP_TLS_Context *ssl_ctx, bool own_ssl_ctx,
                                              unsigned int connect_timeout,
                                              unsigned int send_timeout,
                                              unsigned int recv_timeout, unsigned long max_rate)
{
  // Ownership of the context passes with the call, whatever its outcome.
  std::unique_ptr<HTTP_TLS_Context> owned(own_ssl_ctx ? ssl_ctx : nullptr);
  if (host == nullptr || *host == '\0' || port == 0)
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create an HTTP session: no host or port\n")));
    return HTTP_Session_var();
  }
  if (ssl && (ssl_ctx == nullptr || !ssl_ctx->valid()))
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create an HTTPS session to %C:%d: no TLS context\n"),
               host, static_cast<int>(port)));
    return HTTP_Session_var();
  }
  HTTP_Session::Settings settings;
  settings.host = host;
  settings.port = port;
  settings.ssl = ssl;
  settings.local_address = local_address != nullptr ? local_address : "";
  settings.connect_attempts = connect_attempts;
  settings.connect_timeout = connect_timeout;
  settings.send_timeout = send_timeout;
  settings.recv_timeout = recv_timeout;
  settings.max_rate = max_rate;

  HTTP_Session_var session(new (std::nothrow) HTTP_Session(settings, ssl_ctx, own_ssl_ctx));
  if (!session)
  {
    errno = ENOMEM;
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create an HTTP session to %C:%d: out of memory\n"),
               host, static_cast<int>(port)));
    return HTTP_Session_var();
  }
  // The session's destructor now deletes the context when own_ssl_ctx is set; keeping owned as
  // well would delete it twice.
  owned.release();
  if (!session->init())
  {
    ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create an HTTP session to %C:%d: the HTTP library did not start\n"),
               host, static_cast<int>(port)));
    return HTTP_Session_var();
  }
  return session;
}

// Adapts an ACE context: its certificate store and default verify callback are taken into a new
// HTTP_TLS_Context, and nothing else of it is used. The session owns that new context, whatever
// own_ssl_ctx says about the ACE one.
HTTP_Session_var HTTP_Session_Factory::create(const char *host, uint16_t port, bool ssl,
                                              const char *local_address, int connect_attempts,
                                              ACE_SSL_Context *ssl_ctx, bool own_ssl_ctx,
                                              unsigned int connect_timeout,
                                              unsigned int send_timeout,
                                              unsigned int recv_timeout, unsigned long max_rate)
{
  // Frees the ACE context on return when it was handed over; the store lives on through the
  // reference taken below.
  std::unique_ptr<ACE_SSL_Context> owned(own_ssl_ctx ? ssl_ctx : nullptr);
  HTTP_TLS_Context *context = nullptr;
  if (ssl_ctx != nullptr)
  {
    SSL_CTX *ctx = ssl_ctx->context();
    X509_STORE *store = ctx != nullptr ? SSL_CTX_get_cert_store(ctx) : nullptr;
    if (store != nullptr && X509_STORE_up_ref(store) == 1)
    {
      context = new (std::nothrow) HTTP_TLS_Context(store);
      if (context == nullptr)
        X509_STORE_free(store);
      else
        context->verify_callback(ssl_ctx->default_verify_callback());
    }
    if (context == nullptr)
    {
      ACE_ERROR((LM_ERROR, ACE_TEXT("Failed to create an HTTPS session to %C:%d: unusable TLS context\n"),
                 host != nullptr ? host : "", static_cast<int>(port)));
      return HTTP_Session_var();
    }
  }
  // A null ssl_ctx arrives here as a null context, which the other overload refuses for HTTPS and
  // accepts for plain HTTP.
  return create(host, port, ssl, local_address, connect_attempts, context, true, connect_timeout,
                send_timeout, recv_timeout, max_rate);
}

/* The server a connection names: reached over TCP, its TLS certificate
 * compared with the expected thumbprint, the user and password tried on its
 * datastore file interface (which answers 401 to a refused login). */

#include "vdl_internal.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <errno.h>
#include <netdb.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

/* Applies to a single socket operation, not to the whole check: every address tried, and every
   later read or write, gets its own 30 seconds. */
#define IO_TIMEOUT_SECONDS 30

/* Walks the resolved addresses in the order getaddrinfo gives them and returns the first socket
   that connects, or -1 if none does. The caller owns the descriptor. */
static int connect_tcp(const char *host, uint32_t port)
{
  char service[16];
  snprintf(service, sizeof service, "%u", port);
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo *addresses = NULL;
  if (getaddrinfo(host, service, &hints, &addresses) != 0)
    return -1;
  int fd = -1;
  for (struct addrinfo *address = addresses; address != NULL && fd < 0; address = address->ai_next)
  {
    /* Close-on-exec keeps the connection from leaking into programs the process starts. */
    fd = socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol);
    if (fd < 0)
      continue;
    struct timeval timeout = {IO_TIMEOUT_SECONDS, 0};
    /* Both limits are set before connect because Linux applies the send timeout to connect as
       well; an unresponsive address then gives way to the next one. */
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (connect(fd, address->ai_addr, address->ai_addrlen) != 0)
    {
      close(fd);
      /* Resetting to -1 keeps the loop going; a closed number left here would end it and be
         returned as a live socket. */
      fd = -1;
    }
  }
  freeaddrinfo(addresses);
  return fd;
}

/* Writes the SHA-1 digest as colon-separated upper-case hex. Its 20 bytes give 2 + 19 * 3 = 59
   characters, as in "AB:01:...". If the digest fails, the text stays empty, which the caller
   treats as a mismatch. */
static void thumbprint_of(X509 *certificate, char *text, size_t size)
{
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  text[0] = '\0';
  if (X509_digest(certificate, EVP_sha1(), digest, &length) != 1)
    return;
  size_t used = 0;
  /* Room for 4 more characters is required per byte: a colon, two digits and the terminating zero. */
  for (unsigned int i = 0; i < length && used + 4 <= size; ++i)
    used += (size_t)snprintf(text + used, size - used, i == 0 ? "%02X" : ":%02X", digest[i]);
}

/* A connection in one of two forms: ssl set means TLS over fd, ssl NULL means plain TCP. send_all
   and probe_login choose their calls by that pointer. */
typedef struct
{
  SSL_CTX *context;
  SSL *ssl;
  int fd;
} Channel;

static void close_channel(Channel *channel)
{
  if (channel->ssl != NULL)
    SSL_free(channel->ssl);
  if (channel->context != NULL)
    SSL_CTX_free(channel->context);
  if (channel->fd >= 0)
    close(channel->fd);
  /* Cleared so the same Channel can carry a second, plain connection after a failed handshake, and
     so closing twice does no harm. */
  channel->ssl = NULL;
  channel->context = NULL;
  channel->fd = -1;
}

/* A TLS handshake; the certificate is judged by its thumbprint alone, so the
 * chain is not verified here. */
static int start_tls(Channel *channel, const char *host)
{
  channel->context = SSL_CTX_new(TLS_client_method());
  if (channel->context == NULL)
    return 0;
  SSL_CTX_set_verify(channel->context, SSL_VERIFY_NONE, NULL);
  channel->ssl = SSL_new(channel->context);
  if (channel->ssl == NULL)
    return 0;
  /* Sends the host name in the handshake (SNI), so a server with several certificates can choose
     the matching one. */
  SSL_set_tlsext_host_name(channel->ssl, host);
  SSL_set_fd(channel->ssl, channel->fd);
  if (SSL_connect(channel->ssl) == 1)
    return 1;
  /* Failed handshakes leave entries in the thread's OpenSSL error queue, which could be misread
     after a later, unrelated call. */
  ERR_clear_error();
  return 0;
}

static int send_all(Channel *channel, const char *data, size_t length)
{
  while (length > 0)
  {
    /* Either call may accept fewer bytes than offered, hence the loop. MSG_NOSIGNAL turns a closed
       peer into an error return instead of a SIGPIPE that would end the process. */
    ssize_t sent = channel->ssl != NULL ? SSL_write(channel->ssl, data, (int)length)
                                        : send(channel->fd, data, length, MSG_NOSIGNAL);
    if (sent <= 0)
      return 0;
    data += sent;
    length -= (size_t)sent;
  }
  return 1;
}

/* The status of the answer to a Basic-authenticated request; 0 when none
 * arrived. */
static int probe_login(Channel *channel, const char *host, const char *user, const char *password)
{
  size_t const pair_length = strlen(user) + 1 + strlen(password);
  char *pair = malloc(pair_length + 1);
  /* Base64 needs 4 characters per started group of 3 bytes plus a zero: for "root:pw", 7 bytes,
     the size is 4 * (2 + 1) + 1 = 13, and 12 characters are written. */
  char *encoded = malloc(4 * (pair_length / 3 + 1) + 1);
  char *request = NULL;
  int status = 0;
  if (pair != NULL && encoded != NULL)
  {
    snprintf(pair, pair_length + 1, "%s:%s", user, password);
    EVP_EncodeBlock((unsigned char *)encoded, (const unsigned char *)pair, (int)pair_length);
    /* The fixed text of the request takes 75 characters, so 128 leaves room for it and the
       terminating zero. */
    size_t const request_size = strlen(host) + strlen(encoded) + 128;
    request = malloc(request_size);
    if (request != NULL)
    {
      snprintf(request, request_size,
               "GET /folder/ HTTP/1.1\r\nHost: %s\r\nAuthorization: Basic %s\r\nConnection: close\r\n\r\n", host,
               encoded);
      char answer[64];
      if (send_all(channel, request, strlen(request)))
      {
        int got = channel->ssl != NULL ? SSL_read(channel->ssl, answer, (int)sizeof answer - 1)
                                       : (int)recv(channel->fd, answer, sizeof answer - 1, 0);
        if (got > 0)
        {
          answer[got] = '\0';
          /* The starred conversions are not counted, so success is 1: "HTTP/1.1 401 Unauthorized"
             yields 401. */
          if (sscanf(answer, "HTTP/%*d.%*d %d", &status) != 1)
            status = 0;
        }
      }
    }
  }
  /* OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to
     be freed. */
  if (pair != NULL)
    OPENSSL_cleanse(pair, pair_length);
  free(pair);
  free(encoded);
  free(request);
  return status;
}

VixError vdl_check_server(const char *server, uint32_t port, const char *thumbprint, const char *user,
                          const char *password)
{
  if (port == 0)
    port = 443;
  /* NULL and an empty thumbprint mean the same: none is expected. */
  const char *expected = thumbprint != NULL ? thumbprint : "";
  Channel channel = {NULL, NULL, connect_tcp(server, port)};
  if (channel.fd < 0)
  {
    vdl_warn("VixDiskLib: cannot connect to %s:%u: %s\n", server, port, strerror(errno));
    return VIX_E_HOST_NETWORK_CONN_REFUSED;
  }
  if (start_tls(&channel, server))
  {
    /* This getter hands over a reference of its own, so it has to be freed here; X509_free accepts
       NULL. */
    X509 *certificate = SSL_get1_peer_certificate(channel.ssl);
    char presented[EVP_MAX_MD_SIZE * 3 + 1] = "";
    if (certificate != NULL)
      thumbprint_of(certificate, presented, sizeof presented);
    X509_free(certificate);
    if (presented[0] == '\0' || strcasecmp(presented, expected) != 0)
    {
      vdl_warn("VixDiskLib: the certificate of %s:%u has the thumbprint %s, not the expected '%s'\n", server,
               port, presented, expected);
      close_channel(&channel);
      return VIX_E_HOST_SSL_THUMBPRINT_MISMATCH;
    }
  }
  else
  {
    /* No TLS: nothing can be compared, so a thumbprint that is expected
     * cannot be met. */
    close_channel(&channel);
    if (*expected != '\0')
    {
      vdl_warn("VixDiskLib: %s:%u presents no certificate, but thumbprint %s is expected\n", server, port,
               expected);
      return VIX_E_HOST_SSL_THUMBPRINT_MISMATCH;
    }
    /* The failed handshake has already put TLS bytes on the first connection, so the plain request
       needs a fresh one. */
    channel.fd = connect_tcp(server, port);
    if (channel.fd < 0)
      return VIX_E_HOST_NETWORK_CONN_REFUSED;
  }
  int const status = probe_login(&channel, server, user, password);
  close_channel(&channel);
  if (status == 0)
  {
    vdl_warn("VixDiskLib: %s:%u did not answer the login\n", server, port);
    return VIX_E_HOST_NETWORK_CONN_REFUSED;
  }
  /* Just these two statuses count as a refused login. Other answers, such as 200 or 404, show that
     the server took the request and lead to VIX_OK. */
  if (status == 401 || status == 403)
  {
    vdl_warn("VixDiskLib: %s:%u refused the login of user %s\n", server, port, user);
    return VIX_E_HOST_USER_PERMISSIONS;
  }
  return VIX_OK;
}

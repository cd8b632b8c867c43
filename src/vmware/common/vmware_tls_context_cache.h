#ifndef VMWARE_COMMON_VMWARE_TLS_CONTEXT_CACHE_H
#define VMWARE_COMMON_VMWARE_TLS_CONTEXT_CACHE_H

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

// The TLS trust of the vSphere endpoints, built once per process for each
// trust configuration and shared by every session and thread: reading the
// installation's certificate-authority bundle costs far more than a whole
// vSphere call, so it is read once, and again only when the file changes.
//
// An endpoint trusts exactly what VMware_TLS_Trust configures for it: its
// pinned thumbprint (the verify callback decides alone, the chain and the
// host name do not matter), else the authorities of the configured bundle.
// Nothing of the system's own store is ever added.
class VMware_TLS_Context_Cache
{
public:
  typedef int (*Verify_Callback)(int preverify_ok, X509_STORE_CTX *store_ctx);

  // One trust configuration, immutable once built. It holds one reference of
  // its store and its context; whoever hands either to an owner of its own
  // (a gSOAP context frees its SSL_CTX) takes a reference of its own first.
  class Entry
  {
  public:
    Entry(X509_STORE *store, SSL_CTX *client_context, Verify_Callback callback);
    ~Entry();
    Entry(const Entry &) = delete;
    Entry &operator=(const Entry &) = delete;

    X509_STORE *store() const { return store_; }
    // A client context (TLS 1.2 and later) verifying the peer against the
    // store, with the callback when one is set.
    SSL_CTX *client_context() const { return client_context_; }
    // Set for a pinned thumbprint; it needs the store it was built with.
    Verify_Callback verify_callback() const { return callback_; }
    bool pinned() const { return callback_ != nullptr; }

  private:
    X509_STORE *store_;
    SSL_CTX *client_context_;
    Verify_Callback callback_;
  };
  typedef std::shared_ptr<const Entry> Entry_var;

  // The trust of host:port as the installation configures it now; null, with
  // a log line, when it cannot be built (an unreadable bundle).
  static Entry_var trust_for(const std::string &host, unsigned port);

  // Gives a store of one's own the pinned endpoint of an entry's store, so
  // that the entry's callback works with it too; false when out of memory.
  static bool copy_pin(X509_STORE *from, X509_STORE *to);

private:
  struct Cached
  {
    Entry_var entry;
    std::string file_identity; // of the bundle, when the entry is built on one
  };

  static Entry_var build_pinned(const std::string &host, unsigned port, const std::string &thumbprint);
  static Entry_var build_from_bundle(const std::string &ca_file, const std::string &host, unsigned port);
  static Entry_var make_entry(X509_STORE *store, Verify_Callback callback, const std::string &host,
                              unsigned port);

  static std::mutex mutex_;
  // Entries by trust configuration: "pin <endpoint> <thumbprint>" or
  // "ca <path>". Never destroyed: sessions may still run at process exit.
  static std::map<std::string, Cached> *entries_;
};

#endif

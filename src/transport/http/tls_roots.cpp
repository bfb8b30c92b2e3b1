#include "transport/http/tls_roots.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <climits>

#include "core/runtime/fork_guard.hpp"

namespace welko::transport {

namespace {

X509_STORE* parse_store() {
  // Parsing ~150 roots costs tens of milliseconds; libcurl would redo it for every new connection
  // if the bundle were handed over as a CA blob, so it is parsed once here.
  if (kEmbeddedRootsPem.size() > static_cast<std::size_t>(INT_MAX)) return nullptr;
  BIO* bio = BIO_new_mem_buf(kEmbeddedRootsPem.data(), static_cast<int>(kEmbeddedRootsPem.size()));
  if (bio == nullptr) return nullptr;
  X509_STORE* store = X509_STORE_new();
  int added = 0;
  while (store != nullptr) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    if (X509_STORE_add_cert(store, cert) == 1) ++added;
    X509_free(cert);
  }
  ERR_clear_error();  // the loop ends on "no start line" at the end of the bundle
  BIO_free(bio);
  if (store != nullptr && added == 0) {
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

// One store per fork generation. An X509_STORE carries its own lock, taken while a handshake
// looks up an issuer; a parent's transport thread verifying at the moment of fork() would leave
// that lock held in the child, whose first handshake would then hang. A child parses the bundle
// again (tens of milliseconds, once) and leaks its parent's store; a function-local static would
// in addition leave its guard taken in a child forked while the parent was still parsing.
constinit core::ForkLocal<X509_STORE*> g_store;

}  // namespace

X509_STORE* embedded_root_store() { return g_store.get(&parse_store); }

bool install_embedded_roots(SSL_CTX* ctx) {
  X509_STORE* store = embedded_root_store();
  if (store == nullptr) return false;
  SSL_CTX_set1_cert_store(ctx, store);  // set1: the context takes its own reference
  return true;
}

}  // namespace welko::transport

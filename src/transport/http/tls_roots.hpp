#pragma once
// The trusted roots: the PEM bundle embedded at build time (Debian's ca-certificates), parsed once
// into an OpenSSL X509_STORE. TLS never reads the operating system's trust store.

#include <openssl/types.h>

#include <string_view>

namespace welko::transport {

extern const std::string_view kEmbeddedRootsPem;  // generated source

// The parsed store, built on first use in each fork generation (a forked child builds its own: the
// parent's store lock may be held there) and kept for the life of the process image (never
// freed). The same pointer on every call within one process. nullptr only when not a single
// certificate could be parsed. Thread-safe.
X509_STORE* embedded_root_store();

// Installs the embedded roots into `ctx` (takes its own reference on the store). Returns false when
// there is no store: the caller must then fail the handshake, never fall back to defaults.
bool install_embedded_roots(SSL_CTX* ctx);

}  // namespace welko::transport

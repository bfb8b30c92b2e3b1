// TLS trusts the embedded roots only: a local server with a self-signed certificate is refused,
// even when the certificate is offered to OpenSSL's and libcurl's usual trust-store variables.

#include "transport/http/tls_roots.hpp"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "support/http_status.hpp"
#include "support/mock_server.hpp"
#include "support/scoped_env.hpp"
#include "transport/http/http_client.hpp"

namespace welko::transport {
namespace {

core::Result<int> get_status(const std::string& url) {
  return testing::get_status(*build_http_client(ClientSettings{}, 5000, 10000, ProxyConfig{}), url);
}

TEST(TlsRoots, EmbeddedBundleParsesOnce) {
  X509_STORE* store = embedded_root_store();
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store, embedded_root_store());
  // Debian's bundle: well over a hundred roots.
  EXPECT_GT(sk_X509_OBJECT_num(X509_STORE_get0_objects(store)), 100);
}

TEST(TlsRoots, SelfSignedServerIsRefusedWhateverTheEnvironmentSays) {
  testing::MockServer srv(/*tls=*/true);
  srv.set_default(R"({"status":200})");
  // The mock's certificate offered through the variables a system-store lookup would read.
  testing::ScopedEnv cert_file("SSL_CERT_FILE", srv.cert_path());
  testing::ScopedEnv curl_bundle("CURL_CA_BUNDLE", srv.cert_path());
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    auto r = get_status("https://" + host + ":" + std::to_string(srv.port()) + "/");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), core::ErrorKind::ApiCall);
    EXPECT_TRUE(r.error().api()->is_retryable);
    EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
  }
  EXPECT_TRUE(srv.requests().empty());
}

}  // namespace
}  // namespace welko::transport

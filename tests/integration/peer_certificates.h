// Trust in the scriptable peer's test CA, for every test executable that includes it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "smtp_peer.h"

namespace ferrypost::testing {

// Set before the first TLS connection sets up the client context.
class PeerCertificates : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("SSL_CERT_FILE", (SmtpPeer::certificateFolder() + "/ca.pem").c_str(), 1);
  }
};

// Inline: one registration per executable, however many files include this.
inline const auto* const kPeerCertificates =
    ::testing::AddGlobalTestEnvironment(new PeerCertificates);

}  // namespace ferrypost::testing

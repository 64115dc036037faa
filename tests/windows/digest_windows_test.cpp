#include <gtest/gtest.h>

#include "quillmere/client.h"

namespace {

// The server client's fingerprint hashes the secret with the system's
// SHA-256 on Windows; it must match the Linux build's.
TEST(DigestWindows, FingerprintMatchesTheLinuxBuilds) {
  EXPECT_EQ(quillmere::Fingerprint("https://erp.example.com/t/", "agent-1", "secret-1"),
            "https://erp.example.com/t|agent-1|f7e7c36e458e80e6");
  EXPECT_EQ(quillmere::Fingerprint("u", "c", ""), "u|c|e3b0c44298fc1c14");
}

}  // namespace

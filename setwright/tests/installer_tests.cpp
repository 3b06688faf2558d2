#include <openssl/obj_mac.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "setwright/legacy.h"
#include "setwright/nodes.h"
#include "win32/faults.h"
#include "win32/security.h"

namespace {

constexpr char kStore[] = "SOFTWARE\\Microsoft\\SystemCertificates\\TrustedPublisher\\Certificates";

class Installer : public SetwrightTest {
 protected:
  // A store key that cannot be opened gives an empty list, so a store that was never created
  // counts as holding nothing.
  static std::vector<std::string> StoredThumbprints() {
    std::vector<std::string> names;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kStore, 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
    // A registry key name has at most 255 characters, which leaves room for the terminator.
    char name[256];
    for (DWORD i = 0; RegEnumKeyA(key, i, name, sizeof name) == ERROR_SUCCESS; ++i) names.emplace_back(name);
    RegCloseKey(key);
    return names;
  }
};

TEST_F(Installer, TheCertificateIsAddedOnceHoweverOftenItIsInstalled) {
  // The second run meets the certificate already stored and must still report success; a duplicate
  // would show in the count below.
  for (int run = 0; run < 2; ++run) {
    const Outcome r = Setwright({"InstallCertificate"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(AfterTrace(r.out), "Add certificate to store ok.\n");
  }
  const auto stored = StoredThumbprints();
  ASSERT_EQ(stored.size(), 1u);
  // The stored certificate is the 1324-byte code-signing certificate, signed
  // with SHA-1 and RSA, kept under its SHA-1 thumbprint.
  HKEY entry = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kStore) + "\\" + stored[0]).c_str(), 0, KEY_READ, &entry),
            ERROR_SUCCESS);
  // The size goes in as the capacity and comes back as the bytes read, so the string is cut to it
  // before its length is checked.
  std::string bytes(4096, '\0');
  DWORD type = 0, size = static_cast<DWORD>(bytes.size());
  ASSERT_EQ(RegQueryValueExA(entry, "Blob", nullptr, &type, reinterpret_cast<BYTE*>(bytes.data()), &size), ERROR_SUCCESS);
  RegCloseKey(entry);
  bytes.resize(size);
  EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
  // Two parts, each behind 12 bytes: the hash at offset 12 and the certificate at 44, 1368 bytes
  // in all. A shorter value must stop the test here, since the reads below use these fixed
  // offsets.
  ASSERT_EQ(bytes.size(), 12u + 20u + 12u + 1324u);
  const auto* der = reinterpret_cast<const unsigned char*>(bytes.data() + 44);
  unsigned char hash[SHA_DIGEST_LENGTH];
  SHA1(der, 1324, hash);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(hash), 20), bytes.substr(12, 20));
  char hex[41];
  // Each call writes two digits and a terminator that the next call overwrites; the last one lands
  // at index 40.
  for (int i = 0; i < 20; ++i) std::snprintf(hex + 2 * i, 3, "%02X", hash[i]);
  EXPECT_EQ(stored[0], hex);
  // d2i_X509 moves the pointer it is given past the bytes it parsed, so it gets a copy.
  const unsigned char* at = der;
  X509* certificate = d2i_X509(nullptr, &at, 1324);
  ASSERT_NE(certificate, nullptr);
  EXPECT_EQ(X509_get_signature_nid(certificate), NID_sha1WithRSAEncryption);
  EXPECT_EQ(X509_get_extended_key_usage(certificate) & XKU_CODE_SIGN, static_cast<uint32_t>(XKU_CODE_SIGN));
  X509_free(certificate);
}

TEST_F(Installer, AStandardUserCannotOpenTheMachineStore) {
  SetValue(WIN32_SESSION_KEY, "Elevated", REG_DWORD, std::string(4, '\0'));
  const Outcome r = Setwright({"-m:\\\\elsewhere", "InstallCertificate", "ignored"});
  EXPECT_EQ(r.exit_code, 2);
  // The store's refusal, and what grants it.
  EXPECT_EQ(AfterTrace(r.out),
            "open store failed:0x5\npermission denied: installing and removing drivers is root's (run it as root)\n");
  EXPECT_EQ(r.err, "setwright failed.\n");
  EXPECT_TRUE(StoredThumbprints().empty());
}

// A store that refuses: the machine is told to fail one call, with the
// error the line then shows.
TEST_F(Installer, ACertificateTheStoreRefusesIsReportedWithTheError) {
  const struct {
    const char* call;
    DWORD error;
    const char* out;
  } cases[] = {
      {"CertCreateCertificateContext", 0x80092002, "create context failed:0x80092002\n"},
      // Access denied says what grants it.
      {"CertAddCertificateContextToStore", 0x5,
       "Add certificate to store failed:0x5\npermission denied: installing and removing drivers is root's (run it as "
       "root)\n"},
      {"CertAddCertificateContextToStore", 0x70, "Add certificate to store failed:0x70\n"},
  };
  for (const auto& c : cases) {
    SetValue(WIN32_FAULTS_KEY, c.call, REG_DWORD,
             std::string(reinterpret_cast<const char*>(&c.error), sizeof c.error));
    const Outcome r = Setwright({"InstallCertificate"});
    EXPECT_EQ(r.exit_code, 2) << c.call;
    EXPECT_EQ(AfterTrace(r.out), c.out);
    EXPECT_EQ(r.err, "setwright failed.\n");
    EXPECT_TRUE(StoredThumbprints().empty());
    SetValue(WIN32_FAULTS_KEY, c.call, REG_DWORD, std::string(4, '\0'));
  }
}

TEST_F(Installer, TheIsaModelTableGivesTheIoLength) {
  // Names match in full and by case, and anything else gets 16: "zelisa1730" does not get the 32
  // of its upper-case form.
  const std::pair<const char*, DWORD> cases[] = {
      {"ZELISA1710", 4}, {"ZELISA1711", 16}, {"ZELISA1712", 16}, {"ZELISA1720", 16}, {"ZELISA1730", 32},
      {"ZELISA1750", 4}, {"ZELISA1751", 4},  {"ZELISA1760", 4},  {"zelisa1730", 16}, {"ZELISA17", 16},
  };
  for (const auto& [id, length] : cases) EXPECT_EQ(IsaIoLength(id), length) << id;
}

TEST_F(Installer, WithoutANodeResourcesAreNotWrittenAndZeroIsNeverChecked) {
  CloseDeviceNode();
  EXPECT_EQ(SetResource(0x300, 16, 5, 0, 1), 1u);
  EXPECT_EQ(IsaResCheckBaseAddrConflict(0, 16), 0u);
  EXPECT_EQ(IsaResCheckIrqConflict(0), 0u);
  EXPECT_EQ(IsaResCheckDmaConflict(0), 0u);
}

TEST_F(Installer, ALowerCaseIsaTextFindsNoBoard) {
  const Outcome r = Setwright({"UpdateIsaDriver", "C:\\pkg\\ISA1710\\Zel1710s.inf", "zelisa1710"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(AfterTrace(r.out), "");
}

TEST_F(Installer, TimerCommandsReportSuccessForAStartAndAStop) {
  const struct {
    std::vector<std::string> args;
    // Code 3 answers a missing argument, and also a machine option before these commands, even
    // when their own arguments are complete.
    int exit_code;
  } cases[] = {
      {{"KillSetwrightAPTimer", "1"}, 0},
      {{"KillSetwrightAPTimer", "0"}, 0},
      {{"EliminateInstalldevIconinSystemTrayTimer", "1"}, 0},
      {{"EliminateInstalldevIconinSystemTrayTimer", "0"}, 0},
      {{"KillSetwrightAPTimer"}, 3},
      {{"-m:\\\\elsewhere", "EliminateInstalldevIconinSystemTrayTimer", "1"}, 3},
      {{"InstallIsaDevicePnp", "C:\\pkg\\ISA1710\\Zel1710s.inf"}, 3},
      {{"-m:\\\\elsewhere", "UpdateIsaDriver", "a", "b"}, 3},
  };
  for (const auto& c : cases) EXPECT_EQ(Setwright(c.args).exit_code, c.exit_code) << c.args[0];
}

}  // namespace

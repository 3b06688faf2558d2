// Certificates parsed by libcrypto, kept in the hive's system stores.
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "handles.h"
#include "internal.h"
#include "win32/faults.h"
#include "win32/registry.h"
#include "win32/security.h"
#include "win32/sync.h"
#include "win32/wincrypt.h"

using namespace win32_internal;

namespace {

constexpr char kStoresKey[] = "SOFTWARE\\Microsoft\\SystemCertificates\\";
constexpr DWORD kSha1HashProperty = 3;
constexpr DWORD kCertificateElement = 32;

// Owns the open registry key, which is closed when the object is destroyed.
struct Store : HandleObject {
  ~Store() override { RegCloseKey(certificates); }
  HKEY certificates = nullptr;
};

// A context owns its bytes; the store handle it names is informational.
struct Context {
  // Must stay the first member, since callers hold its address and CertFreeCertificateContext
  // casts it back to the owner. It points into encoded, which therefore must not be resized once
  // the context is handed out.
  CERT_CONTEXT context{};
  std::vector<BYTE> encoded;
};

// Failing to open or query the token counts as not elevated, so errors lead to refusal in
// CertOpenStore.
bool token_elevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const bool elevated = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                        elevation.TokenIsElevated != 0;
  CloseHandle(token);
  return elevated;
}

// Returns the SHA-1 as 40 uppercase hex digits, high nibble first (0xA7 gives "A7"), and leaves
// the raw 20 bytes in hash for the stored property.
std::string thumbprint(const BYTE* encoded, DWORD size, BYTE (&hash)[SHA_DIGEST_LENGTH]) {
  SHA1(encoded, size, hash);
  static const char digits[] = "0123456789ABCDEF";
  std::string hex;
  for (BYTE b : hash) {
    hex += digits[b >> 4];
    hex += digits[b & 0xF];
  }
  return hex;
}

// Appends one element: a 12-byte header of id, 1 and size, then the data. A 20-byte hash adds 32
// bytes. stored_certificate walks this same layout, so the two must change together.
void append_property(std::vector<BYTE>& blob, DWORD id, const BYTE* data, DWORD size) {
  const DWORD header[3] = {id, 1, size};
  const auto* h = reinterpret_cast<const BYTE*>(header);
  blob.insert(blob.end(), h, h + sizeof header);
  blob.insert(blob.end(), data, data + size);
}

// The bytes are copied before data() is taken, because assign may reallocate. The caller releases
// the result with CertFreeCertificateContext.
PCCERT_CONTEXT new_context(const BYTE* encoded, DWORD size, HCERTSTORE store) {
  auto* owned = new Context;
  owned->encoded.assign(encoded, encoded + size);
  owned->context = {X509_ASN_ENCODING, owned->encoded.data(), size, nullptr, store};
  return &owned->context;
}

// A stored certificate's encoded bytes, from its "Blob".
bool stored_certificate(HKEY entry, std::vector<BYTE>& encoded) {
  DWORD size = 0;
  // The first query gets the size, the second the bytes.
  if (RegQueryValueExA(entry, "Blob", nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) return false;
  std::vector<BYTE> blob(size);
  if (RegQueryValueExA(entry, "Blob", nullptr, nullptr, blob.data(), &size) != ERROR_SUCCESS) return false;
  // Stops when fewer than 12 bytes remain, so a full header can be read at each step.
  for (std::size_t at = 0; at + 12 <= blob.size();) {
    DWORD header[3];
    // Elements follow one another without padding, so a header may be unaligned and is copied out.
    std::memcpy(header, blob.data() + at, sizeof header);
    at += 12;
    // Comparing with the bytes left, instead of adding the size to at, cannot overflow on a huge
    // size.
    if (header[2] > blob.size() - at) return false;
    if (header[0] == kCertificateElement) {
      encoded.assign(blob.begin() + static_cast<std::ptrdiff_t>(at), blob.begin() + static_cast<std::ptrdiff_t>(at + header[2]));
      return true;
    }
    at += header[2];
  }
  return false;
}

}  // namespace

BOOL CryptStringToBinaryA(LPCSTR pszString, DWORD cchString, DWORD dwFlags, BYTE* pbBinary, DWORD* pcbBinary,
                          DWORD* pdwSkip, DWORD* pdwFlags) {
  if (pszString == nullptr || pcbBinary == nullptr || dwFlags != CRYPT_STRING_BASE64HEADER)
    return fail(ERROR_INVALID_PARAMETER, FALSE);
  // A zero length means the string is null-terminated.
  const std::string_view text(pszString, cchString != 0 ? cchString : std::strlen(pszString));
  const std::size_t begin = text.find("-----BEGIN ");
  // The 11 skips "-----BEGIN " itself. A failed search passes npos down the chain, so one test
  // after the last search covers all three.
  const std::size_t header_end = begin == std::string_view::npos ? begin : text.find("-----", begin + 11);
  const std::size_t end = header_end == std::string_view::npos ? header_end : text.find("-----END ", header_end + 5);
  if (end == std::string_view::npos) return fail(ERROR_INVALID_DATA, FALSE);
  std::string base64;
  for (char c : text.substr(header_end + 5, end - header_end - 5))
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') base64 += c;
  // Base64 decodes in groups of four characters, each giving three bytes, which also sizes the
  // buffer below.
  if (base64.empty() || base64.size() % 4 != 0) return fail(ERROR_INVALID_DATA, FALSE);
  std::vector<BYTE> decoded(base64.size() / 4 * 3);
  const int length = EVP_DecodeBlock(decoded.data(), reinterpret_cast<const unsigned char*>(base64.data()),
                                     static_cast<int>(base64.size()));
  if (length < 0) return fail(ERROR_INVALID_DATA, FALSE);
  // EVP_DecodeBlock counts the padding as bytes.
  const std::size_t padding = base64.ends_with("==") ? 2 : base64.ends_with("=") ? 1 : 0;
  // For "TWE=" the decoder reports 3 bytes, one "=" is padding, and the size is 2.
  const auto size = static_cast<DWORD>(static_cast<std::size_t>(length) - padding);
  if (pdwSkip != nullptr) *pdwSkip = static_cast<DWORD>(begin);
  if (pdwFlags != nullptr) *pdwFlags = CRYPT_STRING_BASE64HEADER;
  // A null buffer is a size query: the needed size is reported and the call succeeds.
  if (pbBinary == nullptr) {
    *pcbBinary = size;
    return TRUE;
  }
  // The needed size is reported here too, so the caller can retry with a larger buffer.
  if (*pcbBinary < size) {
    *pcbBinary = size;
    return fail(ERROR_MORE_DATA, FALSE);
  }
  std::memcpy(pbBinary, decoded.data(), size);
  *pcbBinary = size;
  return TRUE;
}

HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD /*dwEncodingType*/, HCRYPTPROV_LEGACY /*hCryptProv*/,
                         DWORD dwFlags, const void* pvPara) {
  // The provider is compared as a pointer value, not as text.
  if (lpszStoreProvider != CERT_STORE_PROV_SYSTEM_A || (dwFlags & CERT_SYSTEM_STORE_LOCAL_MACHINE) == 0)
    return fail(ERROR_NOT_SUPPORTED, static_cast<HCERTSTORE>(nullptr));
  const auto* name = static_cast<const char*>(pvPara);
  if (name == nullptr || *name == '\0') return fail(ERROR_INVALID_PARAMETER, static_cast<HCERTSTORE>(nullptr));
  const bool read_only = (dwFlags & CERT_STORE_READONLY_FLAG) != 0;
  // Opening for writing needs an elevated token; a read-only open skips this test.
  if (!read_only && !token_elevated()) return fail(ERROR_ACCESS_DENIED, static_cast<HCERTSTORE>(nullptr));
  auto store = std::make_shared<Store>();
  const std::string path = std::string(kStoresKey) + name + "\\Certificates";
  // A read-only open fails if the store's key does not exist, while a writable open creates it.
  const LSTATUS rc = read_only ? RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &store->certificates)
                               : RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                                 nullptr, &store->certificates, nullptr);
  if (rc != ERROR_SUCCESS) return fail(static_cast<DWORD>(rc), static_cast<HCERTSTORE>(nullptr));
  return insert_handle(std::move(store));
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD /*dwFlags*/) {
  // Contexts obtained earlier keep their bytes after this; just the store handle they name goes
  // stale.
  return remove_handle_as<Store>(hCertStore) ? TRUE : fail(ERROR_INVALID_HANDLE, FALSE);
}

PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded) {
  // Tests one bit, so other encoding flags may be set alongside it.
  if ((dwCertEncodingType & X509_ASN_ENCODING) == 0) return fail(E_INVALIDARG, static_cast<PCCERT_CONTEXT>(nullptr));
  if (const DWORD fault = win32_machine_fault("CertCreateCertificateContext"); fault != 0)
    return fail(fault, static_cast<PCCERT_CONTEXT>(nullptr));
  if (pbCertEncoded == nullptr || cbCertEncoded == 0)
    return fail(CRYPT_E_ASN1_BADTAG, static_cast<PCCERT_CONTEXT>(nullptr));
  // d2i_X509 advances the pointer it is given, so it gets a copy.
  const unsigned char* at = pbCertEncoded;
  X509* parsed = d2i_X509(nullptr, &at, static_cast<long>(cbCertEncoded));
  // The certificate must fill the input exactly: if 801 bytes are passed and parsing stops after
  // 800, the call fails.
  const bool whole = parsed != nullptr && at == pbCertEncoded + cbCertEncoded;
  // The parsed form serves just as a check. X509_free accepts null, so a failed parse needs no
  // branch.
  X509_free(parsed);
  if (!whole) return fail(CRYPT_E_ASN1_BADTAG, static_cast<PCCERT_CONTEXT>(nullptr));
  return new_context(pbCertEncoded, cbCertEncoded, nullptr);
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext) {
  if (pCertContext == nullptr) return TRUE;
  // The context is the first member of its owner.
  delete reinterpret_cast<const Context*>(pCertContext);
  return TRUE;
}

BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,
                                      PCCERT_CONTEXT* ppStoreContext) {
  // Cleared before any check, so a failing call leaves null in the caller's pointer.
  if (ppStoreContext != nullptr) *ppStoreContext = nullptr;
  const auto store = find_handle_as<Store>(hCertStore);
  if (!store) return fail(ERROR_INVALID_HANDLE, FALSE);
  if (pCertContext == nullptr || dwAddDisposition < CERT_STORE_ADD_NEW ||
      dwAddDisposition > CERT_STORE_ADD_REPLACE_EXISTING)
    return fail(E_INVALIDARG, FALSE);
  if (const DWORD fault = win32_machine_fault("CertAddCertificateContextToStore"); fault != 0) return fail(fault, FALSE);
  BYTE hash[SHA_DIGEST_LENGTH];
  // The key name is derived from the content, so adding the same bytes twice reaches the same
  // entry.
  const std::string name = thumbprint(pCertContext->pbCertEncoded, pCertContext->cbCertEncoded, hash);
  HKEY entry = nullptr;
  DWORD disposition = 0;
  LSTATUS rc = RegCreateKeyExA(store->certificates, name.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &entry,
                               &disposition);
  if (rc != ERROR_SUCCESS) return fail(static_cast<DWORD>(rc), FALSE);
  std::vector<BYTE> stored;
  // An existing key whose blob holds no readable certificate counts as absent and is written again
  // below.
  const bool present = disposition == REG_OPENED_EXISTING_KEY && stored_certificate(entry, stored);
  if (present && dwAddDisposition == CERT_STORE_ADD_NEW) {
    RegCloseKey(entry);
    return fail(CRYPT_E_EXISTS, FALSE);
  }
  // With a certificate present, dispositions other than new and replace skip this block and keep
  // the stored bytes, with rc still ERROR_SUCCESS from opening the key.
  if (!present || dwAddDisposition == CERT_STORE_ADD_REPLACE_EXISTING) {
    std::vector<BYTE> blob;
    append_property(blob, kSha1HashProperty, hash, sizeof hash);
    // With an 800-byte certificate the blob is 32 + 812 = 844 bytes.
    append_property(blob, kCertificateElement, pCertContext->pbCertEncoded, pCertContext->cbCertEncoded);
    rc = RegSetValueExA(entry, "Blob", 0, REG_BINARY, blob.data(), static_cast<DWORD>(blob.size()));
    stored.assign(pCertContext->pbCertEncoded, pCertContext->pbCertEncoded + pCertContext->cbCertEncoded);
  }
  // Closed before rc is tested, so a failed write does not leak the key.
  RegCloseKey(entry);
  if (rc != ERROR_SUCCESS) return fail(static_cast<DWORD>(rc), FALSE);
  // The returned context is a separate copy that the caller must free.
  if (ppStoreContext != nullptr)
    *ppStoreContext = new_context(stored.data(), static_cast<DWORD>(stored.size()), hCertStore);
  return TRUE;
}

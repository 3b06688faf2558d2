// Certificates: decoding PEM text, parsing X.509 certificates, and the local
// machine's system certificate stores.
//
// A system store of the local machine lives in the hive as Windows keeps it:
// HKEY_LOCAL_MACHINE "SOFTWARE\Microsoft\SystemCertificates\<store>\Certificates",
// one subkey per certificate named by its SHA-1 thumbprint in
// upper-case hexadecimal, whose REG_BINARY value "Blob" holds the serialized
// properties (property id, 1, length, bytes): the SHA-1 hash (3) and the
// encoded certificate (32). Opening such a store for writing needs an
// elevated token (<win32/security.h>); a standard user gets
// ERROR_ACCESS_DENIED unless CERT_STORE_READONLY_FLAG is given.
//
// Certificates are parsed by a real X.509 parser (OpenSSL's libcrypto); a
// context carries the encoded bytes but no decoded CERT_INFO (pCertInfo is
// NULL). Only X.509 encoding is served.
//
// The calls set the last error on failure, with Windows' codes.
#pragma once
#include "win32/errors.h"
#include "win32/types.h"

using HCERTSTORE = void*;
using HCRYPTPROV_LEGACY = ULONG_PTR;

struct CERT_INFO;

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  CERT_INFO* pCertInfo;  // NULL here
  HCERTSTORE hCertStore;
};
using PCERT_CONTEXT = CERT_CONTEXT*;
using PCCERT_CONTEXT = const CERT_CONTEXT*;

inline constexpr DWORD X509_ASN_ENCODING = 0x00000001;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

// CryptStringToBinaryA: base64 between "-----BEGIN ...-----" and
// "-----END ...-----" lines.
inline constexpr DWORD CRYPT_STRING_BASE64HEADER = 0x00000000;

#define CERT_STORE_PROV_SYSTEM_A (reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(9)))
inline constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000;
inline constexpr DWORD CERT_STORE_READONLY_FLAG = 0x00008000;

// CertAddCertificateContextToStore dispositions.
inline constexpr DWORD CERT_STORE_ADD_NEW = 1;
inline constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;

inline constexpr DWORD CRYPT_E_EXISTS = 0x80092005;
inline constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;
inline constexpr DWORD E_INVALIDARG = 0x80070057;

extern "C" {

// Decodes base64 with header and trailer lines (CRYPT_STRING_BASE64HEADER
// only, else ERROR_INVALID_PARAMETER); blanks and line ends between the
// characters are skipped. cchString 0: up to the NUL. pbBinary NULL stores
// the size in *pcbBinary; a smaller buffer fails with ERROR_MORE_DATA; text
// that is no such block fails with ERROR_INVALID_DATA.
BOOL CryptStringToBinaryA(LPCSTR pszString, DWORD cchString, DWORD dwFlags, BYTE* pbBinary, DWORD* pcbBinary,
                          DWORD* pdwSkip, DWORD* pdwFlags);

// CERT_STORE_PROV_SYSTEM_A with CERT_SYSTEM_STORE_LOCAL_MACHINE only (else
// ERROR_NOT_SUPPORTED); pvPara is the store's name. The store is created
// when missing.
HCERTSTORE CertOpenStore(LPCSTR lpszStoreProvider, DWORD dwEncodingType, HCRYPTPROV_LEGACY hCryptProv, DWORD dwFlags,
                         const void* pvPara);
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);

// A context of a DER-encoded X.509 certificate; CRYPT_E_ASN1_BADTAG when the
// bytes are not exactly one certificate.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD dwCertEncodingType, const BYTE* pbCertEncoded,
                                            DWORD cbCertEncoded);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT pCertContext);

// Adds the certificate to the store. CERT_STORE_ADD_NEW fails with
// CRYPT_E_EXISTS when an equal certificate (same thumbprint) is there;
// CERT_STORE_ADD_USE_EXISTING keeps that one and succeeds;
// CERT_STORE_ADD_REPLACE_EXISTING writes over it. Other dispositions:
// E_INVALIDARG. ppStoreContext, when not NULL, gets a context of the stored
// certificate (free it with CertFreeCertificateContext).
BOOL CertAddCertificateContextToStore(HCERTSTORE hCertStore, PCCERT_CONTEXT pCertContext, DWORD dwAddDisposition,
                                      PCCERT_CONTEXT* ppStoreContext);
}

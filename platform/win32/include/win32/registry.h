// The registry: keys and typed values in the machine's hive
// ($ZELDAQ_ROOT/registry.db), shared by every process that uses the same root.
//
// Semantics follow Windows:
// - Key and value names are case-insensitive (Windows-1252 upper case) and
//   case-preserving. A key name component is at most 255 characters, a value
//   name at most 16383; a subkey path separates components with '\'.
// - Subkeys enumerate by index in case-insensitive name order; values in the
//   order they were created, and rewriting a value keeps its place.
// - A key with subkeys cannot be deleted (ERROR_ACCESS_DENIED); a handle to a
//   key deleted since it was opened answers ERROR_KEY_DELETED.
// - Value data is stored as given, except that REG_SZ and REG_EXPAND_SZ data
//   given without its terminating NUL is stored with one (15 bytes of text
//   read back as 16). Text stored without a terminator (by another writer)
//   gets one from a query or enumeration whose buffer has room for it; the
//   size reported is the stored one.
// - Handles carry the access they were opened with; a call that needs a right
//   the handle lacks fails with ERROR_ACCESS_DENIED.
// - Every call is one transaction of its own: atomic with respect to other
//   threads and processes. Calls through a key opened or created in a registry
//   transaction (win32/transaction.h) belong to it instead, and so do keys
//   opened or created through such a key: their changes reach others all at
//   once when it is committed, or never. Such a call on a transaction that was
//   committed or rolled back fails with ERROR_TRANSACTION_NOT_ACTIVE.
// - The calls return their error; they do not set the last error.
#pragma once
#include "win32/errors.h"
#include "win32/types.h"

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000000))))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000001))))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(static_cast<LONG>(0x80000002))))

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Access rights.
inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;  // accepted; the hive has one view
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;  // accepted; the hive has one view
inline constexpr REGSAM DELETE = 0x00010000;
inline constexpr REGSAM READ_CONTROL = 0x00020000;
inline constexpr REGSAM KEY_READ = 0x00020019;
inline constexpr REGSAM KEY_WRITE = 0x00020006;
inline constexpr REGSAM KEY_EXECUTE = KEY_READ;
inline constexpr REGSAM KEY_ALL_ACCESS = 0x000F003F;
inline constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;
inline constexpr REGSAM GENERIC_ALL = 0x10000000;
inline constexpr REGSAM GENERIC_EXECUTE = 0x20000000;
inline constexpr REGSAM GENERIC_WRITE = 0x40000000;
inline constexpr REGSAM GENERIC_READ = 0x80000000;

// RegCreateKeyExA options and dispositions. A volatile key is kept like any
// other: the machine has no boot for it to vanish at.
inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// RegGetValueA restrictions and options.
inline constexpr DWORD RRF_RT_REG_NONE = 0x00000001;
inline constexpr DWORD RRF_RT_REG_SZ = 0x00000002;
inline constexpr DWORD RRF_RT_REG_EXPAND_SZ = 0x00000004;
inline constexpr DWORD RRF_RT_REG_BINARY = 0x00000008;
inline constexpr DWORD RRF_RT_REG_DWORD = 0x00000010;
inline constexpr DWORD RRF_RT_REG_MULTI_SZ = 0x00000020;
inline constexpr DWORD RRF_RT_REG_QWORD = 0x00000040;
inline constexpr DWORD RRF_RT_DWORD = RRF_RT_REG_BINARY | RRF_RT_REG_DWORD;
inline constexpr DWORD RRF_RT_QWORD = RRF_RT_REG_BINARY | RRF_RT_REG_QWORD;
inline constexpr DWORD RRF_RT_ANY = 0x0000FFFF;
inline constexpr DWORD RRF_NOEXPAND = 0x10000000;
inline constexpr DWORD RRF_ZEROONFAILURE = 0x20000000;

extern "C" {

// Opens hKey\lpSubKey (NULL or "" opens hKey again). ulOptions must be 0.
LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);

// Creates hKey\lpSubKey with every missing key on its way, or opens it when it
// exists, with full access.
LSTATUS RegCreateKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);
LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                        REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                        LPDWORD lpdwDisposition);

// The name of subkey dwIndex. ERROR_MORE_DATA when the name with its NUL does
// not fit in cchName characters; ERROR_NO_MORE_ITEMS past the last subkey.
LSTATUS RegEnumKeyA(HKEY hKey, DWORD dwIndex, LPSTR lpName, DWORD cchName);

// As RegEnumKeyA; *lpcchName holds the buffer size in characters and receives
// the name's length without NUL (left unchanged on ERROR_MORE_DATA). Keys have
// no class here (an empty one is returned); lpftLastWriteTime receives the
// time of the key's last change.
LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, LPSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
                      LPSTR lpClass, LPDWORD lpcchClass, PFILETIME lpftLastWriteTime);

// Value dwIndex: its name (as for RegEnumKeyExA), type and data. When the name
// or the data does not fit: ERROR_MORE_DATA, the type and in *lpcbData the
// data's size, and neither the name nor *lpcchValueName is written; when
// lpData is NULL and lpcbData is not: the size, and ERROR_SUCCESS.
LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, LPSTR lpValueName, LPDWORD lpcchValueName, LPDWORD lpReserved,
                      LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);

// The named value (NULL or "" is the default value); sizes as RegEnumValueA.
// lpType and lpcbData may be the same variable: it receives the size. A value
// that is not there, asked without a data buffer, reports the size 0.
LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                         LPDWORD lpcbData);

// Creates or rewrites the named value with cbData bytes of lpData.
LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData);

// Deletes hKey\lpSubKey, which must have no subkeys, with its values.
LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR lpSubKey);
LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR lpValueName);

// The same calls within the transaction hTransaction (from CreateTransaction;
// ERROR_INVALID_HANDLE for anything else). pExtendedParameter must be NULL.
LSTATUS RegOpenKeyTransactedA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult,
                              HANDLE hTransaction, PVOID pExtendedParemeter);
LSTATUS RegCreateKeyTransactedA(HKEY hKey, LPCSTR lpSubKey, DWORD Reserved, LPSTR lpClass, DWORD dwOptions,
                                REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                                LPDWORD lpdwDisposition, HANDLE hTransaction, PVOID pExtendedParemeter);
LSTATUS RegDeleteKeyTransactedA(HKEY hKey, LPCSTR lpSubKey, REGSAM samDesired, DWORD Reserved, HANDLE hTransaction,
                                PVOID pExtendedParameter);

// Opens hKey\lpSubKey with the rights the handle allows; NULL or "" returns
// hKey itself, which is not a new handle.
LSTATUS RegOpenKeyA(HKEY hKey, LPCSTR lpSubKey, PHKEY phkResult);

// Counts and longest lengths (characters without NUL, data in bytes) of the
// key's subkeys and values, and its last write time. Keys have no class (0)
// and no security descriptor here (0). lpReserved must be NULL.
LSTATUS RegQueryInfoKeyA(HKEY hKey, LPSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved, LPDWORD lpcSubKeys,
                         LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
                         LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
                         PFILETIME lpftLastWriteTime);

// Deletes hKey\lpSubKey with everything below it, in one transaction; with
// NULL or "" it empties hKey (its subkeys and values) and keeps it. The roots
// are never emptied (ERROR_ACCESS_DENIED).
LSTATUS RegDeleteTreeA(HKEY hKey, LPCSTR lpSubKey);

// The value hkey\lpSubKey\lpValue restricted to the types of dwFlags
// (RRF_RT_*; none: ERROR_INVALID_PARAMETER; another type:
// ERROR_UNSUPPORTED_TYPE; a REG_DWORD not of 4 bytes or a REG_QWORD not of 8:
// ERROR_DATATYPE_MISMATCH). Text is always terminated, and the size counts the
// terminator; REG_EXPAND_SZ is expanded from the environment and reported as
// REG_SZ unless RRF_NOEXPAND is given (asking for RRF_RT_REG_EXPAND_SZ without
// it, other than as part of RRF_RT_ANY, is ERROR_INVALID_PARAMETER). RRF_ZEROONFAILURE zeroes the buffer on failure.
LSTATUS RegGetValueA(HKEY hkey, LPCSTR lpSubKey, LPCSTR lpValue, DWORD dwFlags, LPDWORD pdwType, PVOID pvData,
                     LPDWORD pcbData);

// Closing a predefined key succeeds and does nothing.
LSTATUS RegCloseKey(HKEY hKey);
}

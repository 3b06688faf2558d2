#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "machine_fixture.h"
#include "win32/registry.h"
#include "win32/sync.h"
#include "win32/transaction.h"

namespace {

class Transaction : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", &parent_), ERROR_SUCCESS);
    transaction_ = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
    ASSERT_NE(transaction_, INVALID_HANDLE_VALUE);
  }
  void TearDown() override {
    if (transaction_ != nullptr) CloseHandle(transaction_);
    RegCloseKey(parent_);
  }

  // The entry created within the transaction, with two values.
  HKEY write_entry(const char* name = "Entry") {
    HKEY entry = nullptr;
    EXPECT_EQ(RegCreateKeyTransactedA(parent_, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &entry, nullptr,
                                      transaction_, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(set_dword(entry, "A", 1), ERROR_SUCCESS);
    EXPECT_EQ(set_dword(entry, "B", 2), ERROR_SUCCESS);
    return entry;
  }
  static LSTATUS set_dword(HKEY key, const char* name, DWORD value) {
    return RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  }
  // What a plain reader sees of SOFTWARE\Test\<name>: how many of A and B,
  // -1 when there is no such key, -2 when it could not be read at all.
  static int visible_values(const char* name = "Entry") {
    HKEY key = nullptr;
    const LSTATUS rc =
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string("SOFTWARE\\Test\\") + name).c_str(), 0, KEY_READ, &key);
    if (rc != ERROR_SUCCESS) return rc == ERROR_FILE_NOT_FOUND ? -1 : -2;
    int found = 0;
    for (const char* value : {"A", "B"})
      found += RegQueryValueExA(key, value, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return found;
  }
  // The same, as another process sees it.
  static int visible_to_another_process() {
    const pid_t pid = fork();
    if (pid == 0) _exit(visible_values() + 2);
    return wait_child(pid) - 2;
  }

  HKEY parent_ = nullptr;
  HANDLE transaction_ = nullptr;
};

TEST_F(Transaction, OthersSeeTheChangesOnlyOnceCommittedAndThenAllOfThem) {
  HKEY entry = write_entry();
  HKEY below = nullptr;
  // A key opened through a key of the transaction belongs to it too.
  ASSERT_EQ(RegCreateKeyA(entry, "Below", &below), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(below, "C", 3), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(entry, "B", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);  // its own changes
  EXPECT_EQ(visible_values(), -1);
  EXPECT_EQ(visible_to_another_process(), -1);

  ASSERT_TRUE(CommitTransaction(transaction_));
  EXPECT_EQ(visible_values(), 2);
  EXPECT_EQ(visible_to_another_process(), 2);
  HKEY plain = nullptr;
  ASSERT_EQ(RegOpenKeyExA(parent_, "Entry\\Below", 0, KEY_READ, &plain), ERROR_SUCCESS);
  RegCloseKey(plain);

  // Once ended, the transaction's keys take no more calls and it takes no second end.
  EXPECT_EQ(set_dword(entry, "A", 9), ERROR_TRANSACTION_NOT_ACTIVE);
  EXPECT_EQ(RegQueryValueExA(below, "C", nullptr, nullptr, nullptr, nullptr), ERROR_TRANSACTION_NOT_ACTIVE);
  SetLastError(0);
  EXPECT_FALSE(CommitTransaction(transaction_));
  EXPECT_EQ(GetLastError(), ERROR_TRANSACTION_NOT_ACTIVE);
  EXPECT_FALSE(RollbackTransaction(transaction_));
  RegCloseKey(below);
  RegCloseKey(entry);
}

// Every way a transaction can end without a commit leaves nothing of it.
TEST_F(Transaction, WhatIsNotCommittedIsNeverSeen) {
  ASSERT_EQ(set_dword(parent_, "Kept", 1), ERROR_SUCCESS);
  HKEY entry = write_entry();
  ASSERT_TRUE(RollbackTransaction(transaction_));
  EXPECT_EQ(set_dword(entry, "A", 9), ERROR_TRANSACTION_NOT_ACTIVE);
  RegCloseKey(entry);
  EXPECT_EQ(visible_values(), -1);

  // Closed with its keys, never committed.
  CloseHandle(transaction_);
  transaction_ = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  RegCloseKey(write_entry());
  CloseHandle(transaction_);
  transaction_ = nullptr;
  EXPECT_EQ(visible_values(), -1);

  // Its process killed before the commit.
  const pid_t pid = fork();
  if (pid == 0) {
    transaction_ = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
    write_entry();
    raise(SIGKILL);
  }
  EXPECT_EQ(wait_child(pid), -1);
  EXPECT_EQ(visible_values(), -1);
  EXPECT_EQ(RegQueryValueExA(parent_, "Kept", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(set_dword(parent_, "After", 1), ERROR_SUCCESS);  // and the hive is free for writers
}

TEST_F(Transaction, AFailedCallLeavesNothingOfItselfAndTheRestCommits) {
  HKEY entry = write_entry();
  HKEY bad = nullptr;
  // The path's first keys would be created before its empty component is met.
  EXPECT_EQ(RegCreateKeyA(entry, "X\\Y\\\\Z", &bad), ERROR_BAD_PATHNAME);
  ASSERT_TRUE(CommitTransaction(transaction_));
  EXPECT_EQ(visible_values(), 2);
  HKEY x = nullptr;
  EXPECT_EQ(RegOpenKeyExA(parent_, "Entry\\X", 0, KEY_READ, &x), ERROR_FILE_NOT_FOUND);
  RegCloseKey(entry);
}

TEST_F(Transaction, ADeletedEntryAndItsReplacementLandTogether) {
  HKEY old_entry = nullptr;
  ASSERT_EQ(RegCreateKeyA(parent_, "Entry", &old_entry), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(old_entry, "Old", 1), ERROR_SUCCESS);
  RegCloseKey(old_entry);

  ASSERT_EQ(RegDeleteKeyTransactedA(parent_, "Entry", KEY_WOW64_64KEY, 0, transaction_, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(visible_values(), 0);  // the old entry, still whole to others
  HKEY entry = write_entry();
  ASSERT_TRUE(CommitTransaction(transaction_));
  EXPECT_EQ(visible_values(), 2);
  HKEY fresh = nullptr;
  ASSERT_EQ(RegOpenKeyExA(parent_, "Entry", 0, KEY_READ, &fresh), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExA(fresh, "Old", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
  RegCloseKey(fresh);
  RegCloseKey(entry);
}

// A transaction's connection outlives it for the next one: after a change of
// root the next transaction still writes the root it was made in, and one of
// a failed transaction starts with nothing of it.
TEST_F(Transaction, TheNextTransactionWritesItsOwnRootAndStartsClean) {
  RegCloseKey(write_entry("Discarded"));
  ASSERT_TRUE(RollbackTransaction(transaction_));
  CloseHandle(transaction_);
  transaction_ = nullptr;

  test_support::TempDir other_dir("zelwin32");
  ASSERT_TRUE(win32_set_root(other_dir.path()));
  HKEY other_parent = nullptr;
  ASSERT_EQ(RegCreateKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Test", &other_parent), ERROR_SUCCESS);
  const HANDLE other = CreateTransaction(nullptr, nullptr, 0, 0, 0, 0, nullptr);
  HKEY entry = nullptr;
  ASSERT_EQ(RegCreateKeyTransactedA(other_parent, "Entry", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &entry, nullptr,
                                    other, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(set_dword(entry, "A", 1), ERROR_SUCCESS);
  HKEY discarded = nullptr;
  EXPECT_EQ(RegOpenKeyExA(other_parent, "Discarded", 0, KEY_READ, &discarded), ERROR_FILE_NOT_FOUND);
  ASSERT_TRUE(CommitTransaction(other));
  RegCloseKey(entry);
  CloseHandle(other);
  RegCloseKey(other_parent);
  EXPECT_EQ(visible_values(), 1);

  ASSERT_TRUE(win32_set_root(root_));
  EXPECT_EQ(visible_values(), -1);
  EXPECT_EQ(visible_values("Discarded"), -1);
}

TEST_F(Transaction, ATimedOutTransactionTakesNothingMore) {
  CloseHandle(transaction_);
  transaction_ = CreateTransaction(nullptr, nullptr, 0, 0, 0, 1, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  HKEY entry = nullptr;
  EXPECT_EQ(RegCreateKeyTransactedA(parent_, "Entry", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &entry, nullptr,
                                    transaction_, nullptr),
            ERROR_TRANSACTION_NOT_ACTIVE);
  EXPECT_EQ(entry, nullptr);
  EXPECT_FALSE(CommitTransaction(transaction_));
  EXPECT_EQ(GetLastError(), ERROR_TRANSACTION_NOT_ACTIVE);
  EXPECT_EQ(visible_values(), -1);
  EXPECT_EQ(set_dword(parent_, "After", 1), ERROR_SUCCESS);
}

TEST_F(Transaction, OnlyATransactionHandleIsOne) {
  HKEY key = nullptr;
  const HANDLE not_one = reinterpret_cast<HANDLE>(parent_);
  EXPECT_EQ(RegOpenKeyTransactedA(HKEY_LOCAL_MACHINE, "SOFTWARE", 0, KEY_READ, &key, not_one, nullptr),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(RegCreateKeyTransactedA(parent_, "E", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr, not_one,
                                    nullptr),
            ERROR_INVALID_HANDLE);
  EXPECT_EQ(RegDeleteKeyTransactedA(parent_, "E", 0, 0, not_one, nullptr), ERROR_INVALID_HANDLE);
  SetLastError(0);
  EXPECT_FALSE(CommitTransaction(not_one));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(RollbackTransaction(not_one));
}

}  // namespace

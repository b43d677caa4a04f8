#include "service/OpenSslLocking.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <new>
#include <utility>

#include "platform/Mutex.h"
#include "platform/Thread.h"

// libcrypto declares it and leaves its content to the application.
struct CRYPTO_dynlock_value {
  corvane::platform::Mutex mutex;
};

namespace corvane::zarq {
namespace {

// A plain pointer: other threads may still be inside libcrypto while the process exits.
platform::Mutex* g_OpenSslLocks = nullptr;

// libcrypto takes a lock in one call and lets go of it in another, which the analysis cannot follow; what the locks
// guard is libcrypto's own.
void Apply(int mode, platform::Mutex& mutex) ZARQ_NO_THREAD_SAFETY_ANALYSIS {
  if ((mode & CRYPTO_LOCK) != 0) {
    mutex.lock();
  } else {
    mutex.unlock();
  }
}

[[maybe_unused]] unsigned long OpenSslThreadIdCallback() { return platform::CurrentThreadId(); }

[[maybe_unused]] void OpenSslLockingCallback(int mode, int n, const char* /*file*/, int /*line*/) {
  Apply(mode, g_OpenSslLocks[n]);
}

[[maybe_unused]] CRYPTO_dynlock_value* OpenSslDynlockCreate(const char* /*file*/, int /*line*/) {
  return new (std::nothrow) CRYPTO_dynlock_value;
}

[[maybe_unused]] void OpenSslDynlockLock(int mode, CRYPTO_dynlock_value* lock, const char* /*file*/, int /*line*/) {
  Apply(mode, lock->mutex);
}

[[maybe_unused]] void OpenSslDynlockDestroy(CRYPTO_dynlock_value* lock, const char* /*file*/, int /*line*/) {
  delete lock;
}

}  // namespace

bool InstallOpenSslLocking() {
  g_OpenSslLocks = new (std::nothrow) platform::Mutex[CRYPTO_num_locks()];
  if (g_OpenSslLocks == nullptr) return false;
  CRYPTO_set_id_callback(OpenSslThreadIdCallback);
  CRYPTO_set_locking_callback(OpenSslLockingCallback);
  CRYPTO_set_dynlock_create_callback(OpenSslDynlockCreate);
  CRYPTO_set_dynlock_lock_callback(OpenSslDynlockLock);
  CRYPTO_set_dynlock_destroy_callback(OpenSslDynlockDestroy);
  return true;
}

void RemoveOpenSslLocking() {
  if (g_OpenSslLocks == nullptr) return;
  CRYPTO_set_id_callback(nullptr);
  CRYPTO_set_locking_callback(nullptr);
  CRYPTO_set_dynlock_create_callback(nullptr);
  CRYPTO_set_dynlock_lock_callback(nullptr);
  CRYPTO_set_dynlock_destroy_callback(nullptr);
  delete[] std::exchange(g_OpenSslLocks, nullptr);
}

void WarmUpRandomGenerator() { RAND_status(); }

}  // namespace corvane::zarq

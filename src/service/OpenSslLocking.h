#pragma once

// The locks that older OpenSSL needs from its host, installed at start unless the host does it.

namespace corvane::zarq {

// The callbacks that libcrypto needed for threads before version 1.1. Later versions lock for themselves and ignore
// them. For start-up and stop, one thread at a time.

// False when the locks cannot be made.
bool InstallOpenSslLocking();
// Does nothing when they are not installed.
void RemoveOpenSslLocking();

// Has the random generator seed itself now, rather than in the first handshake.
void WarmUpRandomGenerator();

}  // namespace corvane::zarq

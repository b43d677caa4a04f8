#pragma once

// The names of a user's handler: its stop event and its port. They lie in the user's runtime folder, where no other
// user can create a name, so none can take them or pose as the port. Everything in it is reached through the folder as
// it was opened and checked, so that renaming or replacing the folder afterwards redirects nothing.

#include <string>
#include <string_view>

#include "platform/File.h"

namespace corvane::platform {

// "/run/zarq" for root; for another user "zarq" in the first of "$XDG_RUNTIME_DIR" and "/run/user/<uid>" that is a real
// folder of that user's that nobody else may write, else "/tmp/zarq-<uid>": for the effective user.
Path RuntimeFolderPath();

// Fails unless `path` is a real folder, not a link, that belongs to this user or root and that neither its group nor
// others may write; `reason`, when given, then says which. `folder` is then the folder that was checked, and one of
// this user's own has been made exactly 0700.
std::error_code OpenOwnFolder(const Path& path, Handle& folder, std::string* reason = nullptr);

class RuntimeFolder {
 public:
  // Makes the folder when it is missing, 0700. Fails unless it is then a real folder, not a link, that belongs to this
  // user or root and that neither its group nor others may write; `reason`, when given, then says which. One of this
  // user's is made exactly 0700, whatever the mask: one that admits others, or lacks some of its owner's bits, too.
  std::error_code Open(std::string* reason = nullptr);
  void Close() { folder_.Close(); }

  // The name in this folder, whatever has become of the folder's own path since, for the calls that take only a path.
  std::string PathOf(std::string_view name) const;
  const Handle& GetHandle() const { return folder_; }

 private:
  Handle folder_;
};

// A lock file in the runtime folder, which one process of the user holds at a time, until it lets go or dies. Only a
// private regular file of the user's is locked: one that others could have opened is first replaced by a fresh one.
class NameLock {
 public:
  // Fails also when another holds it; `reason` then says why, for the log.
  std::error_code Claim(std::string_view name, std::string& reason);
  void Release() { lock_.Close(); }

 private:
  Handle lock_;
};

// A folder of this user's own inside one that other users may write, such as a shared temporary folder: what it holds
// nobody else can plant, change or remove. Its names are reached through the folder as it was opened and checked.
class OwnFolder {
 public:
  // Opens the folder `stem`-<uid> inside `parent`, made 0700 when it is missing. When another user holds that name, or
  // its folder fails the checks of OpenOwnFolder, `refusal` says why, and the folder is the first of this user's own
  // named like it with a dot and six characters more, or else a new such folder. The folder held is kept when it is
  // found again, so that names in it keep their path.
  std::error_code Open(const Path& parent, std::string_view stem, std::string& refusal);

  // Such as "/proc/self/fd/7", for the calls that take only a path.
  Path GetPath() const;
  // Where it was found last, for the log.
  const Path& GetPlace() const { return place_; }

 private:
  Handle folder_;
  Path place_;
};

}  // namespace corvane::platform

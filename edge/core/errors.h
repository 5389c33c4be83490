#pragma once
// The error types the whole program raises. Every message says what is wrong and, where a
// fix is known, what fixes it; callers that can act catch the specific kind.
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>

namespace velmora {

// Base of every error this program raises on purpose.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file the program needs is missing ("file not found").
class FileNotFoundError : public Error {
 public:
  using Error::Error;
};

// A missing section or key, a foreign key in a file, a key that cannot be seeded.
class KeyError : public Error {
 public:
  using Error::Error;
};

// Configuration is strict: a missing section or key is a ConfigError (a key error).
class ConfigError : public KeyError {
 public:
  using KeyError::KeyError;
};

// A value of the wrong type, e.g. a dotted step through a value that is not an object.
class WrongTypeError : public Error {
 public:
  using Error::Error;
};

// A value that is present but not acceptable (an encrypted file that does not decrypt, a bad
// number, a bad argument).
class ValueError : public Error {
 public:
  using Error::Error;
};

// An operation on the operating system or a device failed (I/O, a child process, a socket).
class OsError : public Error {
 public:
  using Error::Error;
};

// A file could not be written for a reason of the disk itself: it is full (ENOSPC, EDQUOT),
// read-only (EROFS), failing (EIO) or closed to the program (EACCES, EPERM). `reason` says which
// in plain words, for the answer of the request that wrote; what() keeps the system's text.
class DiskWriteError : public OsError {
 public:
  DiskWriteError(const std::string& what, int error) : OsError(what), error_(error) {}
  int error() const { return error_; }
  bool full() const { return error_ == ENOSPC || error_ == EDQUOT; }
  std::string reason() const {
    if (full()) return "The device has no room left to save this";
    if (error_ == EROFS) return "The data disk is read-only, so nothing can be saved until it is writable again";
    if (error_ == EIO) return "The data disk failed to write (input/output error): it may be failing";
    return "The program may not write to its data folder (permission denied): check the folder's owner and rights";
  }
  // Whether `error` is one of the disk's own reasons above.
  static bool of_disk(int error) {
    return error == ENOSPC || error == EDQUOT || error == EROFS || error == EIO || error == EACCES || error == EPERM;
  }

 private:
  int error_;
};

// Throws DiskWriteError when `error` (an errno of a write) is the disk's own reason, else OsError;
// `what` is the message either way.
[[noreturn]] inline void throw_write_error(const std::string& what, int error) {
  if (DiskWriteError::of_disk(error)) throw DiskWriteError(what, error);
  throw OsError(what);
}

// The error's own text, without the C++ type it travelled in ("unknown error" for a throw of
// something that is not an exception): for logging what ended a task.
inline std::string error_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace velmora

#pragma once
// The error types the whole program raises. Every message says what is wrong and, where a
// fix is known, what fixes it; callers that can act catch the specific kind.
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

// The engine's one error type. Every failure the engine reports is a tessaly::Error whose
// message a user can act on: what went wrong and where (file, record, field, or the SQL token
// with its line and column).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tessaly {

enum class ErrorCode {
  kIo,           // the operating system refused a read, write, open, rename...
  kNotFound,     // a table, file, column or index that does not exist
  kCorrupt,      // a file whose bytes do not make sense
  kUnsupported,  // a valid file or statement that this engine cannot handle
  kInvalid,      // a bad argument: a value that does not fit, a wrong type...
  kConstraint,   // duplicate key, required field empty, out of range per validity checks
  kPassword,     // encrypted table: no or wrong password
  kReadOnly,     // a write to a table opened read-only (or that may only be read)
  kSyntax,       // SQL syntax
  kBusy,         // another program holds the table's lock longer than the wait allowed
  kNoResultSet,  // a statement ran and has no rows to show (not a failure of the statement)
  kCancelled,    // stopped on request (Interrupt); a write stopped this way changed nothing
};

// Where a failure happened. Empty / negative members are left out of the message.
struct ErrorPlace {
  std::string file;     // path of the table or companion file
  int64_t record = -1;  // 1-based record number as a user counts them
  std::string field;    // field (column) name
};

class Error : public std::runtime_error {
 public:
  Error(ErrorCode code, const std::string& message);
  Error(ErrorCode code, const std::string& message, const ErrorPlace& place);

  ErrorCode code() const { return code_; }
  const ErrorPlace& place() const { return place_; }
  // The message without the place suffix.
  const std::string& bare_message() const { return bare_; }

  // Shorthands for the common codes.
  static Error io(const std::string& path, const std::string& what);  // appends strerror(errno)
  static Error corrupt(const std::string& path, const std::string& what);

 private:
  ErrorCode code_;
  std::string bare_;
  ErrorPlace place_;
};

// `text` as a message shows it: whole up to 64 characters, else its first 64 and its full
// length ("abc... (100000000 characters)"), so that an error about a huge value stays short.
std::string excerpt(std::string_view text);

}  // namespace tessaly

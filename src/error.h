// The error value passed around the tool: a failure that carries a message.
// Functions return std::optional<Error> ("no error, or this one") or a result
// beside an error; the console log prints an Error as its message.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace cdnlog {

struct Error {
  std::string message;

  explicit Error(std::string msg) : message(std::move(msg)) {}
  bool operator==(const Error&) const = default;
};

// No error, or the first error met.
using MaybeError = std::optional<Error>;

// The message of a failed system call, in the common "op name: reason" form,
// for example "open x.gz: no such file or directory". `err` is an errno value.
Error SystemError(const std::string& op, const std::string& name, int err);

}  // namespace cdnlog

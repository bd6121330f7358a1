// Failures as values. An Error is either ok (no failure) or carries a message;
// one that wraps a cause reads "prefix: cause" and keeps the cause.
#ifndef GP_ERROR_H_
#define GP_ERROR_H_

#include <memory>
#include <string>
#include <utility>

class Error {
 public:
  // What a caller may need to tell apart; everything else is kOther.
  // kInUse: another process holds the file open so that the system refused
  // the operation; trying again once it lets go may succeed.
  // kBlocked: something that cannot be cleared away (a directory with files,
  // a file the system keeps) stands at the name a file was to take; another
  // name may do.
  enum class Code { kOk, kOther, kNotFound, kInUse, kBlocked };

  Error() = default;  // no failure

  static Error New(std::string message, Code code = Code::kOther) {
    return Error(std::move(message), code, nullptr);
  }
  // "prefix: cause". The code is the cause's, so that a wrapped
  // "file not found" still reads as not found.
  static Error Wrap(const std::string& prefix, const Error& cause) {
    return Error(prefix + ": " + cause.message(), cause.code(), std::make_shared<Error>(cause));
  }

  bool ok() const { return code_ == Code::kOk; }
  bool isNotFound() const { return code_ == Code::kNotFound; }
  bool isInUse() const { return code_ == Code::kInUse; }
  bool isBlocked() const { return code_ == Code::kBlocked; }
  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  // The wrapped cause, or null.
  const Error* cause() const { return cause_.get(); }

 private:
  Error(std::string message, Code code, std::shared_ptr<const Error> cause)
      : code_(code), message_(std::move(message)), cause_(std::move(cause)) {}

  Code code_ = Code::kOk;
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

#endif  // GP_ERROR_H_

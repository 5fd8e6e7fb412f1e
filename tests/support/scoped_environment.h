#pragma once
// Sets (or, with none, unsets) one environment variable for the life of the
// object and puts back what was there before. Tests only: the environment is
// the process's, so tests that use it must not run in parallel threads.

#include <cstdlib>
#include <optional>
#include <string>

namespace morvane::test_support {

class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  // Keeps the variable as it is, only restoring it at the end.
  explicit ScopedEnvironment(std::string name) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
  }
  ~ScopedEnvironment() { set(old_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  void set(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace morvane::test_support

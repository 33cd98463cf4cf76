// The text of the error a call throws, for comparing exact messages in tests.
#pragma once

#include <exception>
#include <string>
#include <type_traits>

namespace test_support {

// Runs f and returns what() of the std::exception it throws when that is an E; an error of another
// kind gives "wrong kind: " and its text, and no error at all gives "no error", so either fails an
// exact comparison with the expected message.
template <class E = std::exception, class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    if constexpr (std::is_same_v<E, std::exception>) {
      return e.what();
    } else {
      if (dynamic_cast<const E*>(&e) != nullptr) return e.what();
      return std::string("wrong kind: ") + e.what();
    }
  }
  return "no error";
}

}  // namespace test_support

/*
 * Checks which catch clause each exception kind reaches and what text it yields. Throwing lambdas
 * run through one chain of handlers that answers with a word for the clause that caught them. The
 * other tests compare messages, a stored cause, an error number and the results of error_text.
 */
#include "core/errors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include <cerrno>
#include <stdexcept>

using namespace core;

namespace {
// Throws `make()` and reports which of the common handlers caught it.
template <typename F>
std::string caught_by(F make) {
  // The first matching clause wins, so a kind must stand before any of its bases; below one, it
  // would be reported under the base's word.
  try {
    make();
  } catch (const OsError&) {
    return "os";
  } catch (const ValueError&) {
    return "value";
  } catch (const RuntimeError&) {
    return "runtime";
  } catch (const Error&) {
    return "error";
  } catch (const std::runtime_error&) {
    return "std-runtime";
  } catch (const TransferCancelled&) {
    return "cancelled";
  } catch (const ScanCancelled&) {
    return "scan-cancelled";
  }
  return "none";
}
}  // namespace

// The stop clauses come last in the chain, so their words also prove that every error clause
// above, std::runtime_error included, let the exception pass.
TEST(Errors, StopsAreCaughtByNoErrorHandler) {
  EXPECT_EQ(caught_by([] { throw TransferCancelled(); }), "cancelled");
  EXPECT_STREQ(TransferCancelled().what(), "Transfer stopped.");
  EXPECT_EQ(caught_by([] { throw ScanCancelled(); }), "scan-cancelled");
  EXPECT_STREQ(ScanCancelled().what(), "Scan cancelled.");
}

TEST(Errors, KindsLandInTheirHandlers) {
  EXPECT_EQ(caught_by([] { throw NativeDeviceError("Device session closed"); }), "os");
  EXPECT_EQ(caught_by([] { throw FileExistsError("taken"); }), "os");
  EXPECT_EQ(caught_by([] { throw ValueError("Invalid read size"); }), "value");
  EXPECT_EQ(caught_by([] { throw PersistenceError("x"); }), "runtime");
}

TEST(Errors, WhatIsExactlyTheTextAndCauseTravels) {
  auto inner = std::make_exception_ptr(std::runtime_error("disk full"));
  // The cause is held beside the message: what() must equal the first argument, with nothing
  // appended.
  PersistenceError e("Cannot save the transfer checkpoint: disk full.", inner);
  EXPECT_STREQ(e.what(), "Cannot save the transfer checkpoint: disk full.");
  ASSERT_TRUE(e.cause());
  EXPECT_EQ(error_text(e.cause()), "disk full");
}

TEST(Errors, TextFallsBackToKindName) {
  // With an empty what(), error_text gives the type's name, without its namespace or enclosing
  // function.
  struct Plain : std::exception {
    const char* what() const noexcept override { return ""; }
  };
  EXPECT_EQ(error_text(NativeDeviceError("")), "NativeDeviceError");
  EXPECT_EQ(error_text(ValueError("")), "ValueError");
  EXPECT_EQ(error_text(Plain()), "Plain");
  EXPECT_EQ(error_kind_name(std::runtime_error("x")), "runtime_error");
}

// The operation text handed to a filesystem_error or system_error is dropped, leaving the system's
// words and, where there is one, the quoted path. An OsError keeps its own text, and a thrown int,
// which has no what(), gives a fixed phrase.
TEST(Errors, TheLibrarysFileAndSystemErrorsReadAsTheSystemsWords) {
  // One text for one error wherever it surfaces (a scan, a transfer, a callback).
  const std::pair<std::exception_ptr, std::string> cases[] = {
      {std::make_exception_ptr(std::filesystem::filesystem_error(
           "cannot create directories", "/dest/IMG_0001.JPG", std::make_error_code(std::errc::permission_denied))),
       "Permission denied: '/dest/IMG_0001.JPG'"},
      {std::make_exception_ptr(std::filesystem::filesystem_error("cannot get current path",
                                                                 std::make_error_code(std::errc::no_such_file_or_directory))),
       "No such file or directory"},
      {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                                 "thread")),
       "Resource temporarily unavailable"},
      {std::make_exception_ptr(OsError("open /x: No such file or directory", ENOENT)),
       "open /x: No such file or directory"},
      {std::make_exception_ptr(42), "unknown error"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error_text(error), text);
}

TEST(Errors, OsErrorKeepsErrno) {
  // The system's words for ENOENT are joined to the given text after a colon, and the number stays
  // readable apart from it.
  OsError e = os_error("open /x", ENOENT);
  EXPECT_EQ(e.error_number(), ENOENT);
  EXPECT_EQ(std::string(e.what()), "open /x: No such file or directory");
}

// Path arithmetic against a real folder tree with links: the absolute and the canonical form.
#include "core/paths.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "../support/scratch.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder, by its canonical name, removed with its contents; the working directory while it lives.
class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_cwd_ = fs::current_path();
    fs::current_path(root_);
  }
  void TearDown() override { fs::current_path(saved_cwd_); }
  std::string at(const std::string& relative) const { return scratch_ / relative; }

  const test_support::ScratchDir scratch_{"varnelo-paths"};
  const std::string root_ = scratch_.path();
  fs::path saved_cwd_;
};

TEST_F(Tree, AbsolutePathIsNormalisedByTextAlone) {
  fs::create_directories(at("real/inner"));
  fs::create_directory_symlink(at("real/inner"), at("deep"));
  const struct {
    std::string in, want;
  } cases[] = {
      {"a/./b/../c", at("a/c")},
      {"", root_},
      {"/x//y/", "/x/y"},
      {"/..", "/"},
      {"/", "/"},
      {"deep/../y", at("y")},  // the link is not read
  };
  for (const auto& c : cases) EXPECT_EQ(core::absolute_path(c.in), c.want) << c.in;
}

TEST_F(Tree, CanonicalPathResolvesEveryLinkAsFarAsThePathExists) {
  fs::create_directories(at("real/inner"));
  fs::create_directory_symlink(at("real"), at("link"));
  fs::create_directory_symlink(at("real/inner"), at("deep"));
  fs::create_directory_symlink("../../link", at("real/inner/back"));  // a relative target
  fs::create_symlink(at("absent/target"), at("dangling"));
  fs::create_symlink("self", at("self"));
  const struct {
    std::string in, want;
  } cases[] = {
      {at("link/sub/file.jpg"), at("real/sub/file.jpg")},  // the missing rest is kept as written
      {"link/sub", at("real/sub")},                        // relative to the working directory
      {at("real/"), at("real")},
      {at("deep/../y"), at("real/y")},  // ".." leaves the link's target, as the kernel's does
      {at("deep/back/inner"), at("real/inner")},
      {at("dangling/more"), at("absent/target/more")},
      {at("self/z"), at("self/z")},  // a loop leaves the rest as written
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::canonical_path(c.in), c.want) << c.in;
}

}  // namespace

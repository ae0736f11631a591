// A registry of the test's own: a fresh temporary folder that the registry
// uses from now on (KX_REGISTRY_DIR), removed again at the end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "platform/win/registry.h"

class KXTestRegistry {
 public:
  explicit KXTestRegistry(const std::string& tag = "kx-registry") {
    std::string pattern = "/tmp/" + tag + "-XXXXXX";
    if (mkdtemp(pattern.data())) root_ = pattern;
    use(root_ / "registry");
  }
  ~KXTestRegistry() {
    unsetenv("KX_REGISTRY_DIR");
    kxwin::resetRegistryForTests();
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  KXTestRegistry(const KXTestRegistry&) = delete;
  KXTestRegistry& operator=(const KXTestRegistry&) = delete;

  // The folder the registry uses now; it is made by the first write.
  const std::filesystem::path& dir() const { return dir_; }
  // A scratch folder beside it, removed with it.
  const std::filesystem::path& root() const { return root_; }

  // Moves the registry to another folder, as another user's would be; the
  // registry keeps its folder once resolved, so it is told to forget it.
  void use(const std::filesystem::path& dir) {
    dir_ = dir;
    setenv("KX_REGISTRY_DIR", dir_.c_str(), 1);
    kxwin::resetRegistryForTests();
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path dir_;
};

// The same for a whole test program, for programs whose registry must stay in
// one place across tests (the registry and COM keep what they read).
class KXTestRegistryEnvironment : public ::testing::Environment {
 public:
  explicit KXTestRegistryEnvironment(std::string tag) : tag_(std::move(tag)) {}
  void SetUp() override { registry_.emplace(tag_); }
  void TearDown() override { registry_.reset(); }
  const KXTestRegistry& registry() const { return *registry_; }

 private:
  std::string tag_;
  std::optional<KXTestRegistry> registry_;
};

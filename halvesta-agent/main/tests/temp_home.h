/*
 * Gives each test a fresh scratch folder with home and data subfolders, points HOME and the
 * data-folder variable at them, and unsets the other overrides. Each ScopedEnv is built after the
 * paths and restores its variable when the fixture is destroyed.
 */
#pragma once
// A temporary HOME (and data folder) for tests that touch the user's folders.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "main/file_steps.h"

namespace halvesta_agent::testing {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // An unset variable leaves old_ empty, so the destructor unsets it again instead of setting an
    // empty value.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempHome : public ::testing::Test {
 protected:
  ScratchDir scratch_ = std::move(ScratchDir::create("agent-test-").value());
  std::filesystem::path home_ = scratch_.path() / "home";
  std::filesystem::path data_ = scratch_.path() / "data";
  ScopedEnv home_env_{"HOME", home_.string()};
  ScopedEnv config_env_{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv data_home_env_{"XDG_DATA_HOME", std::nullopt};
  ScopedEnv data_env_{"HALVESTA_DATA_DIR", data_.string()};
  ScopedEnv orvik_env_{"ORVIK_DATA_DIR", std::nullopt};

  // Only home is created; data stays absent so tests can see what the code under test creates
  // there.
  void SetUp() override { std::filesystem::create_directories(home_); }
};

}  // namespace halvesta_agent::testing

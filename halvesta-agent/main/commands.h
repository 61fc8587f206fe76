#pragma once
// The subcommands' bodies; the entry parses the command line and calls one.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "main/cli.h"
#include "core/error.h"

namespace halvesta_agent {

// The version every subcommand reports and passes on.
inline constexpr std::string_view AGENT_VERSION = HALVESTA_VERSION;  // the CMake project version

// Writes "Error: " and the error with its context phrases to standard error and
// returns the exit status of a failed subcommand (1).
int report_error(const core::Error& error);

// The exit status of a subcommand's result.
int exit_status(const core::Result<void>& result);

int run_scan(const cli::Scan& args);
int run_contract(const cli::Contract& args);
core::Result<void> run_serve(const cli::Serve& args);
core::Result<void> run_pair_code(const cli::PairCode& args);
core::Result<void> run_enroll(const cli::Enroll& args);
core::Result<void> run_register_native_hosts(const cli::RegisterNativeHosts& args);
core::Result<void> run_migrate_native_hosts(const cli::MigrateNativeHosts& args);
core::Result<void> run_unregister_native_hosts(const cli::UnregisterNativeHosts& args);
core::Result<void> run_native_host_manifest(const cli::NativeHostManifest& args);

// The model bundle folder to load: --bundle, else $HALVESTA_BUNDLE_DIR, else the
// installed bundle, else --shipped-bundle, else <data_dir>/bundle when it holds
// a manifest. None when nothing applies.
std::optional<std::filesystem::path> resolve_bundle_dir(const std::optional<std::filesystem::path>& bundle,
                                                        const std::optional<std::filesystem::path>& shipped_bundle,
                                                        const std::filesystem::path& data_dir);

// The --data-dir folder, else the per-user data folder.
core::Result<std::filesystem::path> data_dir_or_default(const std::optional<std::filesystem::path>& data_dir);

// pair-code's line, and its code: n modulo 1,000,000 as six digits.
std::string pairing_sentence(std::string_view code, uint16_t port);
std::string six_digit_code(uint32_t n);

// Fails when standard output did not take what was printed (a full disk, a closed pipe).
core::Result<void> check_stdout();

}  // namespace halvesta_agent

#pragma once
// Marker files in the data folder that outlive a run: "first-run-done" (the
// installer's first start has shown the app window) and "onboarding-done"
// (the user finished, or no longer needs, the onboarding). Only their
// existence counts.
#include <filesystem>
#include <string_view>

namespace halvesta_agent::first_run {

inline constexpr std::string_view FIRST_RUN_DONE = "first-run-done";
inline constexpr std::string_view ONBOARDING_DONE = "onboarding-done";

// Creates the empty marker when it is missing; an existing one is not touched.
// A failure is logged ("could not write {}: {}") and the caller goes on.
void mark_once(const std::filesystem::path& data_dir, std::string_view marker);

bool marker_exists(const std::filesystem::path& data_dir, std::string_view marker);

}  // namespace halvesta_agent::first_run

/*
 * Creates and tests empty marker files in the data folder. mark_once writes a marker only when
 * marker_exists finds nothing at that path.
 */
#include "first_run/first_run.h"

#include <sys/stat.h>

#include "core/files.h"
#include "core/os_text.h"
#include "main/logging.h"

namespace halvesta_agent::first_run {

void mark_once(const std::filesystem::path& data_dir, std::string_view marker) {
  const auto path = data_dir / marker;
  if (marker_exists(data_dir, marker)) return;
  if (auto written = core::write_file_in_place(path, ""); !written)
    logging::logger("halvesta_agent::first_run")
        ->warn("could not write {}: {}", core::display_path(path), written.error().message());
}

bool marker_exists(const std::filesystem::path& data_dir, std::string_view marker) {
  struct stat st {};
  // lstat does not follow links, so a symlink counts as present even when its target is missing.
  return ::lstat((data_dir / marker).c_str(), &st) == 0;
}

}  // namespace halvesta_agent::first_run

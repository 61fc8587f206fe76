#pragma once
#include "core/log.h"

namespace api {

using core::logger;

}  // namespace api

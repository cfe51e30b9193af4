// The dashboard web application's file table, served at "/" by the controller.
#pragma once

#include "platform/embedfs/embedfs.hpp"

namespace dashboard {
const platform::embedfs::Table& Assets();
}

// The permission-administration application's file table, served below "/admin/ui".
#pragma once

#include "platform/embedfs/embedfs.hpp"

namespace adminDashboard {
const platform::embedfs::Table& AdminAssets();
}

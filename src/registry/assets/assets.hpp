// The registry's pages: the help page (index.html) and the live log viewer (viewer.html).
#pragma once

#include "platform/embedfs/embedfs.hpp"

namespace registry::assets {
const platform::embedfs::Table& Assets();
}

// The node agent's installer package table, served below "/pkg": "KovaAgent.pkg" and an
// "index.html" naming its path.
#pragma once

#include "platform/embedfs/embedfs.hpp"

namespace agentpackages {
const platform::embedfs::Table& Pkgs();
}

// Everything of the package: records, task records, error records and interfaces.
#pragma once

#include "cent_common/errors.hpp"
#include "cent_common/interfaces.hpp"
#include "cent_common/records.hpp"
#include "cent_common/tasks.hpp"

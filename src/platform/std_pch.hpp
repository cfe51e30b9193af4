#pragma once

// The standard headers that most sources of src/ include, compiled once per build and reused
// by every library (see kova_library in cmake/kova.cmake). Sources still include what they
// use; this only spares the compiler from parsing these headers again for each of them. Keep
// it to headers that nearly every source needs: each one here is loaded by every source.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

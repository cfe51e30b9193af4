#pragma once

// Compiled once per build and reused by every test program (see kova_test in
// cmake/kova.cmake): the test framework and the standard headers that nearly every test
// includes, so that each test source stops parsing them again. Tests still include what they
// use. Only headers that seldom change belong here (a change rebuilds every test), and only
// those most tests need (each one is loaded by every test source).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

// KOVA_SOURCE_DIR and KOVA_BINARY_DIR, which every test gets.
#include "support/test_paths.hpp"

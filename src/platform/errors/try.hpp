// Error propagation for std::expected in one line:
//
//   KOVA_TRY(dir.MakeDir(name));            // a Status: returns its error, or goes on
//   auto text = KOVA_TRY(ReadWhole(path));  // a Result<T>: returns its error, or gives the T
//
// The expression is evaluated once. On failure the enclosing function returns
// std::unexpected(error), so it must return a Result or a Status. Built on a statement
// expression (g++ and clang both have them), which is what lets the value come out.
#pragma once

#include <expected>
#include <utility>

#define KOVA_TRY(...)                                                            \
  ({                                                                             \
    auto&& kova_try_result_ = (__VA_ARGS__);                                     \
    if (!kova_try_result_) return std::unexpected(std::move(kova_try_result_).error()); \
    std::move(kova_try_result_).value();                                         \
  })

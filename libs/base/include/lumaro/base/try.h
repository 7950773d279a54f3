// Early return on a failed std::expected, for functions that return a std::expected whose error
// type can be made from the failed one's error.
//
//   LM_TRY(check(x));                      // returns check's error if it failed
//   LM_TRY_ASSIGN(auto n, r.u16());        // declares n = the value, or returns the error
//   LM_TRY_ASSIGN(m.id, r.u64());          // assigns to an existing variable
//
// LM_TRY_ASSIGN expands to more than one statement: use it in a block, never as the sole body of
// an unbraced if or loop.
#pragma once

#include <expected>
#include <utility>

#define LM_TRY_CAT2(a, b) a##b
#define LM_TRY_CAT(a, b) LM_TRY_CAT2(a, b)

#define LM_TRY(expr)                                                    \
  do {                                                                  \
    auto lm_try_result = (expr);                                        \
    if (!lm_try_result) return std::unexpected(std::move(lm_try_result).error()); \
  } while (0)

#define LM_TRY_ASSIGN(lhs, expr) LM_TRY_ASSIGN_IMPL(LM_TRY_CAT(lm_try_result_, __LINE__), lhs, expr)
#define LM_TRY_ASSIGN_IMPL(tmp, lhs, expr)                   \
  auto tmp = (expr);                                         \
  if (!tmp) return std::unexpected(std::move(tmp).error());  \
  lhs = std::move(*tmp)

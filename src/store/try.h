#pragma once
// Early return of a failed core::Result inside the store's operations.

// Returns the error of `expr` (a Result) from the enclosing function.
#define STORE_TRY(expr)                                       \
  do {                                                        \
    if (auto r_ = (expr); !r_) return std::move(r_).error();  \
  } while (0)

// Moves the value of `expr` into `lhs`, or returns its error.
#define STORE_TRY_ASSIGN(lhs, expr)          \
  do {                                       \
    auto r_ = (expr);                        \
    if (!r_) return std::move(r_).error();   \
    lhs = std::move(*r_);                    \
  } while (0)

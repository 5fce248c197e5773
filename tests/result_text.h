#pragma once

#include <string>

#include "base/error.h"

namespace ferrypost {

// The error's text, or "" for a success: one column for both in test tables.
template <class T>
std::string errorText(const Result<T>& result) {
  return result ? std::string() : result.error().text;
}

}  // namespace ferrypost

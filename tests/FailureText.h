// The message of the assertion failure that a call raises.
#pragma once

#include <functional>
#include <string>

#include "Platform/Exceptions.h"

inline std::string AssertionText(const std::function<void()>& aCall) {
  try {
    aCall();
  } catch (const EAssertionFailed& e) {
    return e.Message();
  }
  return "<no assertion>";
}

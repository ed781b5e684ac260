// Callback signatures through which components report to their owners. An empty function is
// an unassigned callback.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

using TEvent = std::function<void()>;
using TPointEvent = std::function<void(void* Sender, const int32_t X, const int32_t Y)>;
using TIntegerEvent = std::function<void(int32_t aValue)>;
using TStringEvent = std::function<void(const std::string& aData)>;
using TResyncEvent = std::function<void(int32_t aSender, uint32_t aTick)>;
using TIntegerStringEvent = std::function<void(int32_t aValue, const std::string& aText)>;
// One text argument, used for status and error reporting between components.
using TGetStrProc = std::function<void(const std::string& S)>;

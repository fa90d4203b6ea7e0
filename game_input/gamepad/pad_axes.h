#pragma once
// Conversion shared by the uinput and SDL virtual pads.
namespace ldv::input {

inline constexpr int STICK_AXIS_MAX = 32767;
// Triggers are never driven: they stay at this idle value.
inline constexpr int TRIGGER_AXIS_IDLE = -32767;

// Clamped to [-1, 1], times 32767, rounded half to even: -32767..32767. NaN gives 0.
int axis_from_float(double value);

}  // namespace ldv::input

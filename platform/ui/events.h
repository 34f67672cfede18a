// Input events as views receive them. Positions are in window points, y down.
#pragma once

#include <cstdint>
#include <string>

#include "platform/ui/geometry.h"

namespace zendri::ui {

enum Modifier : unsigned {
  kShift = 1u << 0,
  kControl = 1u << 1,
  kOption = 1u << 2,
  kCommand = 1u << 3,
};

// Hardware key codes of the Mac keyboard layout; the editors test keys by
// these numbers, and the on-screen window translates its keys into them.
namespace keys {
constexpr int kA = 0, kS = 1, kD = 2, kF = 3, kH = 4, kG = 5, kZ = 6, kX = 7, kC = 8, kV = 9;
constexpr int kB = 11, kQ = 12, kW = 13, kE = 14, kR = 15, kY = 16, kT = 17;
constexpr int kO = 31, kU = 32, kI = 34, kP = 35, kL = 37, kJ = 38, kK = 40, kN = 45, kM = 46;
constexpr int kReturn = 36, kTab = 48, kSpace = 49, kDelete = 51, kEscape = 53;
constexpr int kKeypadEnter = 76, kHome = 115, kPageUp = 116, kForwardDelete = 117;
constexpr int kEnd = 119, kPageDown = 121;
constexpr int kLeft = 123, kRight = 124, kDown = 125, kUp = 126;
}  // namespace keys

struct MouseEvent {
  enum class Type { Down, Dragged, Up, RightDown, Moved, Entered, Exited };
  Type type = Type::Down;
  Point location;  // window points
  int clickCount = 1;
  unsigned modifiers = 0;
};

struct ScrollEvent {
  Point location;
  double deltaX = 0, deltaY = 0;  // points; positive y scrolls content down (towards its top)
  bool precise = true;            // trackpad-style pixel deltas, else line steps
  unsigned modifiers = 0;
};

struct KeyEvent {
  enum class Type { Down, Up };
  Type type = Type::Down;
  int keyCode = -1;
  std::string characters;  // UTF-8 text the key produces, may be empty
  unsigned modifiers = 0;
  bool isRepeat = false;
};

}  // namespace zendri::ui

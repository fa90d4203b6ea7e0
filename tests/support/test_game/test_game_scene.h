#pragma once
// The test game's scene, shared by the game and the tests that check captured pixels.
// Colours are 0xRRGGBB; positions are in client-area pixels.

namespace ldv::test_game {

constexpr unsigned long BACKGROUND_IDLE = 0x2060A0;   // (32, 96, 160)
constexpr unsigned long BACKGROUND_SPACE = 0xC83C28;  // (200, 60, 40), while Space is held
constexpr unsigned long PLAYER = 0xF0D21E;            // (240, 210, 30)
constexpr unsigned long MARK_TOP_LEFT = 0xFF0000;
constexpr unsigned long MARK_TOP_RIGHT = 0x00FF00;
constexpr unsigned long MARK_BOTTOM_LEFT = 0x0000FF;
constexpr unsigned long MARK_BOTTOM_RIGHT = 0xFFFFFF;
constexpr unsigned long TEXT = 0xFFFFFF;
constexpr unsigned long TARGET = 0xE020E0;            // (224, 32, 224), challenge mode only
constexpr unsigned long CUE_LEFT = 0x20E060;          // memory challenge: hold Left
constexpr unsigned long CUE_RIGHT = 0xE0A020;         // memory challenge: hold Right
constexpr unsigned long PULSE = 0xF0F0F0;             // pulse challenge: tap Space

// Challenge timing (seconds). The memory cue shows for CUE_SECONDS and its key stays due for
// HOLD_SECONDS after it has gone; a pulse flash shows for PULSE_SECONDS and may be answered
// within PULSE_WINDOW_SECONDS of its start.
constexpr double CUE_SECONDS = 0.3;
constexpr double HOLD_SECONDS = 1.0;
constexpr double PULSE_SECONDS = 0.2;
constexpr double PULSE_WINDOW_SECONDS = 0.4;

constexpr int MARK_SIZE = 16;    // corner squares
constexpr int PLAYER_SIZE = 32;  // starts centred: ((width - 32) / 2, (height - 32) / 2)
constexpr int PLAYER_STEP = 4;   // pixels per frame while a direction is held
constexpr int TEXT_BASELINE = 12;  // the frame counter sits in the top strip, right of the red mark

constexpr int DEFAULT_X = 100;
constexpr int DEFAULT_Y = 100;
constexpr int DEFAULT_WIDTH = 320;
constexpr int DEFAULT_HEIGHT = 240;

constexpr unsigned red(unsigned long rgb) { return (rgb >> 16) & 0xFF; }
constexpr unsigned green(unsigned long rgb) { return (rgb >> 8) & 0xFF; }
constexpr unsigned blue(unsigned long rgb) { return rgb & 0xFF; }

}  // namespace ldv::test_game

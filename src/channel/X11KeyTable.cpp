/*
 * Translates stored hotkeys to X11 and back through one constant table and four fixed modifier
 * bits. Both key lookups scan the same table, one by code and the other by keysym, so a single row
 * serves both directions. The modifier functions mirror each other bit by bit. Nothing here holds
 * mutable state or needs an X connection.
 */
#include "channel/X11KeyTable.h"

#include <X11/X.h>
#include <X11/keysym.h>

#include <iterator>
#include <utility>

namespace veltrin {

namespace {

// Each code and each keysym appears once; with a duplicate, the first row would win and the round
// trip would break. The rows are not fully sorted (64, 79 and 80 come last), so a binary search
// would miss keys.
constexpr std::pair<uint32_t, unsigned long> keyTable[] = {
    {0, XK_a}, {1, XK_s}, {2, XK_d}, {3, XK_f}, {4, XK_h}, {5, XK_g}, {6, XK_z}, {7, XK_x}, {8, XK_c},
    {9, XK_v}, {11, XK_b}, {12, XK_q}, {13, XK_w}, {14, XK_e}, {15, XK_r}, {16, XK_y}, {17, XK_t},
    {18, XK_1}, {19, XK_2}, {20, XK_3}, {21, XK_4}, {22, XK_6}, {23, XK_5}, {24, XK_equal}, {25, XK_9},
    {26, XK_7}, {27, XK_minus}, {28, XK_8}, {29, XK_0}, {30, XK_bracketright}, {31, XK_o}, {32, XK_u},
    {33, XK_bracketleft}, {34, XK_i}, {35, XK_p}, {36, XK_Return}, {37, XK_l}, {38, XK_j},
    {39, XK_apostrophe}, {40, XK_k}, {41, XK_semicolon}, {42, XK_backslash}, {43, XK_comma},
    {44, XK_slash}, {45, XK_n}, {46, XK_m}, {47, XK_period}, {48, XK_Tab}, {49, XK_space}, {50, XK_grave},
    {51, XK_BackSpace}, {53, XK_Escape}, {65, XK_KP_Decimal}, {67, XK_KP_Multiply}, {69, XK_KP_Add},
    {71, XK_Num_Lock}, {75, XK_KP_Divide}, {76, XK_KP_Enter}, {78, XK_KP_Subtract}, {81, XK_KP_Equal},
    {82, XK_KP_0}, {83, XK_KP_1}, {84, XK_KP_2}, {85, XK_KP_3}, {86, XK_KP_4}, {87, XK_KP_5},
    {88, XK_KP_6}, {89, XK_KP_7}, {91, XK_KP_8}, {92, XK_KP_9}, {96, XK_F5}, {97, XK_F6}, {98, XK_F7},
    {99, XK_F3}, {100, XK_F8}, {101, XK_F9}, {103, XK_F11}, {105, XK_F13}, {106, XK_F16}, {107, XK_F14},
    {109, XK_F10}, {111, XK_F12}, {113, XK_F15}, {114, XK_Help}, {115, XK_Home}, {116, XK_Page_Up},
    {117, XK_Delete}, {118, XK_F4}, {119, XK_End}, {120, XK_F2}, {121, XK_Page_Down}, {122, XK_F1},
    {123, XK_Left}, {124, XK_Right}, {125, XK_Down}, {126, XK_Up}, {64, XK_F17}, {79, XK_F18}, {80, XK_F19},
};

}  // namespace

std::optional<unsigned long> x11KeysymForKeyCode(uint32_t keyCode) {
    for (const auto& [code, keysym] : keyTable) {
        if (code == keyCode) return keysym;
    }
    // Zero cannot mean "not found", because code 0 is the A key. Gaps such as 10 end here.
    return std::nullopt;
}

std::optional<uint32_t> keyCodeForX11Keysym(unsigned long keysym) {
    // Only A to Z are folded: XK_Q (0x51) becomes XK_q (0x71) and gives 12. Other shifted symbols,
    // such as XK_exclam, find no row.
    if (keysym >= XK_A && keysym <= XK_Z) keysym += XK_a - XK_A;
    for (const auto& [code, sym] : keyTable) {
        if (sym == keysym) return code;
    }
    return std::nullopt;
}

// Bits other than these four are ignored: 0x300 gives Mod4Mask | ShiftMask.
unsigned x11ModifiersFor(uint32_t modifiers) {
    unsigned mask = 0;
    if (modifiers & 0x100) mask |= Mod4Mask;
    if (modifiers & 0x200) mask |= ShiftMask;
    if (modifiers & 0x800) mask |= Mod1Mask;
    if (modifiers & 0x1000) mask |= ControlMask;
    return mask;
}

// Tests each mask separately, so Mod4Mask | ShiftMask | LockMask gives 0x300, the same as without
// Caps Lock.
uint32_t storedModifiersFromX11(unsigned state) {
    uint32_t modifiers = 0;
    if (state & Mod4Mask) modifiers |= 0x100;
    if (state & ShiftMask) modifiers |= 0x200;
    if (state & Mod1Mask) modifiers |= 0x800;
    if (state & ControlMask) modifiers |= 0x1000;
    return modifiers;
}

}  // namespace veltrin

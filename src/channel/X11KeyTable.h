#pragma once
// Between the stored hotkey format (the key codes of the system the settings were first
// written on, and its modifier bits) and X11: keysyms for key codes, X modifier masks for
// modifier bits and back. Option is Alt (Mod1), command is Super (Mod4).

#include <cstdint>
#include <optional>

namespace veltrin {

/// The X keysym of a stored key code; none for a code that names no key we can grab.
std::optional<unsigned long> x11KeysymForKeyCode(uint32_t keyCode);

/// The stored key code of an X keysym, for keys read from the toolkit; upper-case Latin
/// letters (a held Shift) count as their key. None for a keysym the table does not name.
std::optional<uint32_t> keyCodeForX11Keysym(unsigned long keysym);

/// X modifier mask (ShiftMask, ControlMask, Mod1Mask, Mod4Mask) of stored modifier bits.
unsigned x11ModifiersFor(uint32_t modifiers);

/// Stored modifier bits of an X modifier state; lock keys and other modifiers are dropped.
uint32_t storedModifiersFromX11(unsigned state);

}  // namespace veltrin

/*
 * Checks the mapping between X11 keysyms and stored key codes with fixed rows, then with a round
 * trip over codes 0 to 127.
 */
#include "channel/X11KeyTable.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

namespace veltrin {
namespace {

TEST(X11KeyTable, KeysymsReadBackToTheirStoredCodesWhateverTheCaseOfALetter) {
    const struct {
        unsigned long keysym;
        std::optional<uint32_t> code;
    } rows[] = {{XK_k, 40}, {XK_K, 40}, {XK_A, 0}, {XK_1, 18}, {XK_F5, 96}, {XK_F19, 80}, {XK_Escape, 53},
                {XK_KP_5, 87}, {XK_exclam, std::nullopt}, {XK_Shift_L, std::nullopt}};
    for (const auto& row : rows) EXPECT_EQ(keyCodeForX11Keysym(row.keysym), row.code) << row.keysym;
    for (uint32_t code = 0; code < 128; ++code) {
        // Codes without a keysym are skipped. The trip starts from codes because XK_k and XK_K
        // both give 40.
        if (const auto keysym = x11KeysymForKeyCode(code)) {
            EXPECT_EQ(keyCodeForX11Keysym(*keysym), code);
        }
    }
}

}  // namespace
}  // namespace veltrin

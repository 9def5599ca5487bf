// Drawing: one whole frame of the view state (header, body, footer).
#pragma once

#include "browser/state.hpp"

// One whole frame (header, body of `view`, footer) written at once. Builds the
// titled views' rows for the frame when `lists` does not hold them.
void draw(const tui_state* state);

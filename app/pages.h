// The wizard's pages that the window's logic names, by their place in tabMain.
#pragma once

namespace wizard {
inline constexpr int kPageConnect = 4;
inline constexpr int kPagePackage = 5;
inline constexpr int kPageProgress = 6;
}  // namespace wizard

#pragma once

#include <cmath>

// Window geometry is kept in twips (1/1440 inch): 15 twips to a
// device-independent pixel.
inline constexpr int TwipsPerPixel = 15;

inline int TwipsToPixels(double twips)
{
    return static_cast<int>(std::lround(twips / TwipsPerPixel));
}

inline int PixelsToTwips(int pixels)
{
    return pixels * TwipsPerPixel;
}

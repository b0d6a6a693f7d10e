// What the chart page and the chart reads agree on.
#pragma once

#include <cstddef>

// The default cap of a chart's points: four points (first, last, smallest,
// largest) for each of 2,048 pixel columns, wider than the chart frame of a
// full-HD window. The page's live refresh asks for a whole series again
// under this cap once it grows past it.
inline constexpr std::size_t kChartPoints = 4 * 2048;

// Resource identifiers shared by quorrin.rc and the program.
#pragma once

// The program's icon group: 32x32 and 16x16, 32 bits per pixel.
#define IDI_QUORRIN 129
// The window picture: a 43x42 24-bit Windows bitmap file, kept whole as raw data so
// that the program decodes the very file the artwork script wrote.
#define IDR_WINDOW_PICTURE 130

// Wide-register scanning of raw input on the path ovpod_cpu.h chooses
// (AVX2, SSE2, portable words or the plain byte walk). Each path gives
// exactly the answer of the walk.
#ifndef OVPOD_SIMD_H
#define OVPOD_SIMD_H

#include <cstddef>

#include "ovpod_cpu.h"

// The feed parser's UTF-8 check. Policy: lead bytes C2-F4 only, continuation
// bytes 10xxxxxx, no sequence cut by the end; overlongs of three and four
// bytes, surrogates and values above U+10FFFF behind F4 are not looked for
// (the JSON layer repairs them on output). NULL when the text passes, else
// the message naming its first error. nul, when given and the text passes,
// is set to whether it holds a NUL byte (found in the same pass).
const char *ovpod_utf8_check(const unsigned char *s, size_t n, bool *nul = nullptr);

// ovpod_utf8_check on the given path (the walk when the processor lacks
// it; the AVX-512 path is the AVX2 one).
const char *ovpod_utf8_check_on(simd_path p, const unsigned char *s, size_t n,
                                bool *nul = nullptr);

#endif

// Wide-register scanning of raw input, with the widest path the processor
// has chosen once at run time (AVX2, else SSE2, else portable words). Each
// path gives exactly the answer of the plain byte walk.
#ifndef OVPOD_SIMD_H
#define OVPOD_SIMD_H

#include <cstddef>

// The feed parser's UTF-8 check. Policy: lead bytes C2-F4 only, continuation
// bytes 10xxxxxx, no sequence cut by the end; overlongs of three and four
// bytes, surrogates and values above U+10FFFF behind F4 are not looked for
// (the JSON layer repairs them on output). NULL when the text passes, else
// the message naming its first error.
const char *ovpod_utf8_check(const unsigned char *s, size_t n);

// The paths one by one, for the tests and the benchmark.
enum class simd_path { walk, portable, sse2, avx2 };
// Whether this build and processor can run the path.
bool ovpod_simd_has(simd_path p);
// The path ovpod_utf8_check uses.
simd_path ovpod_simd_best();
// ovpod_utf8_check on the given path (the walk when the path is missing).
const char *ovpod_utf8_check_on(simd_path p, const unsigned char *s, size_t n);

// Whether the feed reader decodes escaped text 64 bytes at a time by
// compaction under a mask (AVX-512 with byte compaction, chosen at run
// time), and the tests' switch back to its 16-byte path (turning it on
// where the processor lacks it does nothing).
bool ovpod_xml_wide();
void ovpod_xml_wide_set(bool on);

#endif

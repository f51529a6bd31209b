// Whether a text may be logged as it is: the one scan the log makes of
// every record. Not a system call, but the processor's own compares: kept
// on this floor with the other machine specifics.
#include "platform/platform.h"

#include <cstddef>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace platform {

#if defined(__SSE2__)
// Sixteen bytes at a time: the bytes below 0x20 and from 0x7F up are found
// with two compares (those from 0x80 up are negative as signed bytes), and
// each is allowed only as a tab, or as the CR or LF of a CR LF pair (a CR
// at the end of the sixteen looks at the next byte).
bool plainLogText(std::string_view text) {
    const __m128i below = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7F);
    const __m128i tab = _mm_set1_epi8('\t');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    unsigned carry = 0;  // the byte before was a CR: this one must be LF
    std::size_t i = 0;
    for (; i + 16 <= text.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const unsigned odd =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmplt_epi8(v, below), _mm_cmpeq_epi8(v, del))));
        if (odd == 0 && carry == 0) continue;
        const unsigned tabs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, tab)));
        const unsigned crs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)));
        const unsigned lfs = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)));
        if ((odd & ~(tabs | crs | lfs)) != 0) return false;
        if (lfs != (((crs << 1) | carry) & 0xFFFFu)) return false;
        carry = crs >> 15;
    }
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (carry != 0 && c != '\n') return false;
        if (carry == 0 && c == '\n') return false;
        carry = c == '\r';
        if (c == '\r' || c == '\n' || c == '\t') continue;
        if (c < 0x20 || c >= 0x7F) return false;
    }
    return carry == 0;
}
#else
// A byte at a time where the sixteen-byte compares are not to be had.
bool plainLogText(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            continue;
        }
        if ((c < 0x20 && c != '\t') || c >= 0x7F) return false;
    }
    return true;
}
#endif

}  // namespace platform

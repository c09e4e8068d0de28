#include "HeapTuning.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void KeepBufferMemory()
{
#if defined(__GLIBC__)
    // Chunks, their log lines and the view's layouts of long lines come and
    // go in buffers of up to a few MiB. With glibc's adaptive thresholds the
    // heap's top was given back and taken again for them many times a second,
    // each page taken again a fresh page fault: relaying fell to a fifth of
    // its speed, in spells. Fixed thresholds keep up to 8 MiB of free heap
    // and map only buffers of 4 MiB or more on their own.
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}

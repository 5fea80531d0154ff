// Page-aligned blocks for I/O buffers.
#include "platform/winbase.h"

#include <cstdlib>

namespace {

constexpr size_t kPageSize = 4096;

size_t NextPowerOfTwo(size_t value)
{
    size_t p = kPageSize;
    while (p < value && p != 0)
        p <<= 1;
    return p;
}

void* AlignedBlock(size_t size, size_t alignment)
{
    void* block = nullptr;
    if (alignment == 0 || posix_memalign(&block, alignment, size) != 0)
        return nullptr;
    return block;
}

}  // namespace

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD type, DWORD protect)
{
    return AlignedBlock(size, kPageSize);
}

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD type)
{
    free(address);
    return TRUE;
}

// At least page alignment; other sizes are raised to a power of two.
void* PlatformAlignedAlloc(size_t size, size_t alignment)
{
    return AlignedBlock(size, NextPowerOfTwo(alignment));
}

void PlatformAlignedFree(void* pointer)
{
    free(pointer);
}
